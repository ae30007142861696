// SPDX-License-Identifier: MIT
// The Windows files of the platform layer, on real files under Wine or Windows.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kl80x/platform/atomic_file.h"
#include "kl80x/platform/directory.h"
#include "kl80x/platform/durable_file.h"
#include "kl80x/platform/host_name.h"
#include "kl80x/platform/lock_file.h"
#include "kl80x/platform/login_name.h"
#include "kl80x/platform/user_folders.h"
#include "kl80x/test/scoped_env.h"
#include "kl80x/test/temp_dir.h"

namespace kl80x::platform {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

// The folder lookups are driven by environment variables alone, which ScopedEnv holds at chosen
// values for the length of a scope, with null for one that is not set. The file tests take the
// open folder, the replace, the lock and the creation through backslash paths in a TempDir. The
// last two tests only ask that the machine and the account have a name, since its value depends on
// where they run.
TEST(UserFoldersWin32, LocalAppDataUnlessAFolderIsNamed) {
  const ScopedEnv local("LOCALAPPDATA", "C:\\Users\\u\\AppData\\Local"),
      state("XDG_STATE_HOME", nullptr), data("XDG_DATA_HOME", "relative"),
      runtime("XDG_RUNTIME_DIR", nullptr), home("HOME", nullptr),
      profile("USERPROFILE", "C:\\Users\\u");
  std::string error;
  EXPECT_EQ(StateDirectory(error), "C:\\Users\\u\\AppData\\Local");
  EXPECT_EQ(DataDirectory(error), "C:\\Users\\u\\AppData\\Local") << "a relative name is ignored";
  // Unlike the state and data folders, which are LOCALAPPDATA itself, the runtime folder gets its
  // own subfolder below it.
  EXPECT_EQ(RuntimeDirectory(error), "C:\\Users\\u\\AppData\\Local\\kl80x\\run");
  EXPECT_EQ(HomeDirectory(error), "C:\\Users\\u");
  {
    // An absolute name wins over LOCALAPPDATA. The inner scope ends before the failure checks,
    // which need XDG_STATE_HOME unset again.
    const ScopedEnv named("XDG_STATE_HOME", "D:\\state");
    EXPECT_EQ(StateDirectory(error), "D:\\state");
  }
  // This takes away the last fallbacks: LOCALAPPDATA is gone, and a relative USERPROFILE counts as
  // little as a relative XDG_DATA_HOME. Both lookups must then return an empty string.
  const ScopedEnv noLocal("LOCALAPPDATA", nullptr), noProfile("USERPROFILE", "relative");
  error.clear();
  EXPECT_EQ(StateDirectory(error), "");
  EXPECT_NE(error.find("LOCALAPPDATA"), std::string::npos) << error;
  EXPECT_EQ(HomeDirectory(error), "");
}

TEST(FilesWin32, LockReplaceAndFolder) {
  test::TempDir scratch;
  // Neither "made" nor "here" exists yet, so OpenPrivate has to create the parent as well.
  const std::string folderPath = scratch.Path() + "\\made\\here";
  Directory folder;
  bool created = false;
  ASSERT_EQ(folder.OpenPrivate(folderPath, &created), "");
  EXPECT_TRUE(created);
  std::string error;
  ASSERT_TRUE(AtomicReplaceIn(folder, "file.json", "first", FileAccess::Private, error)) << error;
  // The file is there by now, so this replace has to go over an existing one, and by its full path
  // while the folder's handle is still open.
  ASSERT_TRUE(AtomicReplace(folder.PathOf("file.json"), "second", FileAccess::Shared, error))
      << error;
  EXPECT_EQ(test::ReadFile(folder.PathOf("file.json")), "second");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folderPath)) ++entries;
  // Counted before guard.lock is made in the same folder, which would be a second entry.
  EXPECT_EQ(entries, 1u) << "no temporary file stays";

  const std::string lockPath = folder.PathOf("guard.lock");
  LockFile first, second;
  ASSERT_EQ(first.Acquire(lockPath, error), LockFile::Result::Acquired) << error;
  EXPECT_EQ(second.Acquire(lockPath, error), LockFile::Result::HeldElsewhere);
  first.Release();
  EXPECT_EQ(second.Acquire(lockPath, error), LockFile::Result::Acquired) << error;
  second.Release();
  folder = Directory();  // the folder's handle must not outlive the test's clean-up
}

TEST(FilesWin32, CreateDurablyMakesANewFileOnlyWhereNoneIs) {
  test::TempDir scratch;
  const std::string path = scratch.Path() + "\\backup.json";
  const std::string content = std::string(70000, 'b') + "\n";
  std::string error;
  ASSERT_EQ(CreateDurably(path, content, FileAccess::Private, error), CreateResult::Created)
      << error;
  EXPECT_EQ(test::ReadFile(path), content);
  EXPECT_EQ(CreateDurably(path, "new", FileAccess::Private, error), CreateResult::Exists);
  EXPECT_NE(error.find(path), std::string::npos) << error;
  EXPECT_EQ(test::ReadFile(path), content) << "an existing file is never replaced";
  const std::string lost = scratch.Path() + "\\missing\\backup.json";
  EXPECT_EQ(CreateDurably(lost, "x", FileAccess::Private, error), CreateResult::Failed);
  // A failed creation must leave nothing at the name.
  EXPECT_FALSE(fs::exists(lost));
}

TEST(HostNameWin32, TheMachineHasAName) {
  EXPECT_FALSE(HostName().empty());
}

TEST(LoginNameWin32, TheAccountHasAName) {
  const std::string name = LoginName();
  EXPECT_FALSE(name.empty());
  // A std::string can hold a zero byte, so a length that counted the terminator would go unnoticed
  // when the name is printed but is found here.
  EXPECT_EQ(name.find('\0'), std::string::npos) << "the terminator is not part of the name";
}

}  // namespace
}  // namespace kl80x::platform
