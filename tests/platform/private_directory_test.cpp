// SPDX-License-Identifier: MIT
// The private-directory rule on real folders.
#include "kl80x/platform/private_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "kl80x/test/temp_dir.h"

namespace kl80x::platform {
namespace {

namespace fs = std::filesystem;

using test::TempDir;

// The check and the maker share one convention: an empty string means the folder is fine, other
// text describes the problem. PrivateDirectoryProblem only looks, while MakePrivateDirectory
// creates what is missing and holds a folder that already exists to the same rule without changing
// it. The tests build each kind of entry in a TempDir, with chmod after mkdir wherever the exact
// mode matters.
TEST(PrivateDirectory, OnlyOwnClosedDirectoriesPass) {
  TempDir scratch;
  ASSERT_FALSE(scratch.Path().empty());
  const std::string base = scratch.Path();
  struct Case {
    const char* name;
    const char* problemContains;  // null: no problem
  };
  ASSERT_EQ(::mkdir((base + "/open").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((base + "/open").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((base + "/group").c_str(), 0700), 0);
  // Mode 0750 gives other users nothing, so this case shows that access for the group alone is
  // enough to fail.
  ASSERT_EQ(::chmod((base + "/group").c_str(), 0750), 0);
  ASSERT_EQ(::mkdir((base + "/closed").c_str(), 0700), 0);
  // The folder behind the link passes by itself, so only the link can be what is refused.
  ASSERT_EQ(::symlink((base + "/closed").c_str(), (base + "/link").c_str()), 0);
  std::ofstream(base + "/file") << "not a folder";
  // With mode 0700 the file differs from a good folder in its type alone, so the message cannot be
  // about the mode.
  ASSERT_EQ(::chmod((base + "/file").c_str(), 0700), 0);
  const Case cases[] = {
      {"open", "mode 0755"},     {"group", "mode 0750"},      {"closed", nullptr},
      {"link", "symbolic link"}, {"file", "not a directory"}, {"missing", "missing"},
  };
  for (const Case& c : cases) {
    const std::string problem = PrivateDirectoryProblem(base + "/" + c.name);
    if (c.problemContains == nullptr) {
      EXPECT_EQ(problem, "") << c.name;
    } else {
      EXPECT_NE(problem.find(c.problemContains), std::string::npos) << c.name << ": " << problem;
      EXPECT_NE(problem.find(base + "/" + c.name), std::string::npos) << "names the path";
    }
  }
}

TEST(PrivateDirectory, AnotherOwnerIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  TempDir scratch;
  const std::string dir = scratch.Path() + "/theirs";
  // The mode is right, which leaves the owner as the only thing to object to.
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::chown(dir.c_str(), 12345, 12345), 0);
  const std::string problem = PrivateDirectoryProblem(dir);
  EXPECT_NE(problem.find("belongs to another user (uid 12345)"), std::string::npos) << problem;
  EXPECT_NE(MakePrivateDirectory(dir), "") << "an existing folder is checked, not taken over";
}

TEST(PrivateDirectory, MakeCreatesMissingParentsAndLeavesExistingOnes) {
  TempDir scratch;
  // The existing parent is deliberately not private. It must neither stop the creation below it
  // nor be tightened to 0700.
  ASSERT_EQ(::chmod(scratch.Path().c_str(), 0755), 0);
  const mode_t oldMask = ::umask(0);  // a permissive umask must not leak into the new folders
  const std::string deep = scratch.Path() + "/a/b/c";
  EXPECT_EQ(MakePrivateDirectory(deep), "");
  EXPECT_EQ(MakePrivateDirectory(deep), "") << "an existing private folder is fine";
  ::umask(oldMask);
  // The parents made on the way must be as closed as the last folder. With the umask at 0, a plain
  // mkdir with 0777 would leave them open to everyone.
  for (const std::string& p : {scratch.Path() + "/a", scratch.Path() + "/a/b", deep}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  struct stat st {};
  ASSERT_EQ(::stat(scratch.Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u) << "an existing parent keeps its mode";

  const std::string open = scratch.Path() + "/open";
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  EXPECT_NE(MakePrivateDirectory(open).find("mode 0777"), std::string::npos)
      << "an existing folder that is open is reported, not fixed";
  // An empty path must be reported as a problem and not pass as nothing to do.
  EXPECT_NE(MakePrivateDirectory(""), "");
}

}  // namespace
}  // namespace kl80x::platform
