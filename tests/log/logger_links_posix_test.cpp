// The log file's link rule, which exists where links can be planted by other users: POSIX
// hosts only.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "kl80x/log/logger.h"
#include "logger_test_support.h"

namespace kl80x::test {
namespace {

namespace fs = std::filesystem;

// A link planted at the log file's name in a folder that others can write is followed only
// when it is the user's own or the folder owner's, as the kernel's protected-symlinks rule has it.
class LogFileLinkTest : public LoggerTest {
 protected:
  void SetUp() override {
    shared = fs::path(dir.Path()) / "shared";
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    target = fs::path(dir.Path()) / "victim.txt";
    WriteFile(target, "precious\n");
  }
  LoggerEnvironment SharedEnv() {
    LoggerEnvironment env = Env();
    env.fileName = (shared / "KL80XChipConfigurationProg.log").string();
    return env;
  }
  fs::path shared, target;
};

TEST_F(LogFileLinkTest, OwnLinkIsFollowed) {
  const LoggerEnvironment env = SharedEnv();
  ASSERT_EQ(::symlink(target.c_str(), env.fileName.c_str()), 0);
  {
    CLogger logger(nullptr, env);
    EXPECT_TRUE(logger.HasFile());
    logger.Log(1, 0, 0, "mine");
  }
  EXPECT_EQ(ReadFile(target), "precious\nmine\r\n");
}

TEST_F(LogFileLinkTest, AnotherUsersLinkInAStickySharedFolderIsNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "a link owned by another user needs root (lchown)";
  const LoggerEnvironment env = SharedEnv();
  ASSERT_EQ(::symlink(target.c_str(), env.fileName.c_str()), 0);
  ASSERT_EQ(::lchown(env.fileName.c_str(), 12345, 12345), 0);
  {
    CLogger logger(nullptr, env);
    EXPECT_FALSE(logger.HasFile());
    logger.Log(1, 1, 0, "not for the link");
  }
  EXPECT_EQ(ReadFile(target), "precious\n");
  EXPECT_EQ(out, "not for the link\r\n") << "standard output still gets the line";

  // The folder's owner may plant links that are followed, as in the kernel's rule.
  ASSERT_EQ(::chown(shared.c_str(), 12345, 12345), 0);
  {
    CLogger logger(nullptr, env);
    EXPECT_TRUE(logger.HasFile());
    logger.Log(1, 0, 0, "owner's link");
  }
  EXPECT_EQ(ReadFile(target), "precious\nowner's link\r\n");

  // In a folder that only its owner can write, any link is followed as before.
  ASSERT_EQ(::chown(shared.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
  {
    CLogger logger(nullptr, env);
    EXPECT_TRUE(logger.HasFile());
  }
}

}  // namespace
}  // namespace kl80x::test
