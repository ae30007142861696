// SPDX-License-Identifier: MIT
// What the log file refuses at its name: links, FIFOs and files planted by other users in a
// folder others can write, and anything that is not a regular file. POSIX hosts only.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "kl80x/log/logger.h"
#include "kl80x/test/child_process.h"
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

// A FIFO nobody reads would stop every logging thread once its buffer is full; the logger
// must go on without its file instead.
TEST_F(LoggerTest, AFifoAtTheNameIsRefusedAndNothingWaits) {
  ASSERT_EQ(::mkfifo(LogPath().c_str(), 0600), 0);
  CLogger logger(nullptr, Env());
  EXPECT_FALSE(logger.HasFile());
  const std::string line(1000, 'x');
  for (int i = 0; i < 200; ++i) logger.Log(1, 1, 0, "%s", line);  // 200 kB, beyond a pipe's buffer
  EXPECT_EQ(out.size(), 200u * (line.size() + 2)) << "standard output still gets every line";
}

// Another local user, nobody, plants entries with a shell of their own.
class PlantedByAnotherUserTest : public LogFileLinkTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || ::access(kSetpriv, X_OK) != 0)
      GTEST_SKIP() << "planting as another user needs root and " << kSetpriv;
    LogFileLinkTest::SetUp();
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0711), 0) << "nobody must reach the shared folder";
  }
  static bool AsNobody(const std::string& script) {
    return RunProgram({kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh",
                       "-c", script})
               .exitCode == 0;
  }
  static constexpr const char* kSetpriv = "/usr/bin/setpriv";
};

TEST_F(PlantedByAnotherUserTest, FifoOrFileInAStickySharedFolderIsRefused) {
  const LoggerEnvironment env = SharedEnv();
  const struct {
    const char* what;
    std::string plant;
    bool acceptedFromFolderOwner;
  } cases[] = {
      {"an open 0666 file", "umask 0 && : > '" + env.fileName + "'", true},
      {"a FIFO", "mkfifo -m 0666 '" + env.fileName + "'", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(::chown(shared.c_str(), 0, 0), 0);
    ASSERT_TRUE(AsNobody(c.plant));
    {
      CLogger logger(nullptr, env);
      EXPECT_FALSE(logger.HasFile());
      logger.Log(1, 0, 0, "for the victim's eyes only");
    }
    struct stat planted {};
    ASSERT_EQ(::lstat(env.fileName.c_str(), &planted), 0);
    EXPECT_EQ(planted.st_uid, 65534u);
    if (S_ISREG(planted.st_mode)) {
      EXPECT_EQ(ReadFile(env.fileName), "");
    }

    // The folder's owner is trusted, as in the kernel's rule; a FIFO is never a log file.
    ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);
    {
      CLogger logger(nullptr, env);
      EXPECT_EQ(logger.HasFile(), c.acceptedFromFolderOwner);
    }
    ASSERT_EQ(::unlink(env.fileName.c_str()), 0);
  }

  // The user's own log in the shared folder is made and used as before.
  ASSERT_EQ(::chown(shared.c_str(), 0, 0), 0);
  for (const char* line : {"first", "second"}) {
    CLogger logger(nullptr, env);
    EXPECT_TRUE(logger.HasFile());
    logger.Log(1, 0, 0, "%s", line);
  }
  EXPECT_EQ(ReadFile(env.fileName), "first\r\nsecond\r\n");
}

}  // namespace
}  // namespace kl80x::test
