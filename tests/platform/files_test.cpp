// SPDX-License-Identifier: MIT
// The open folder, the atomic replace and the lock file, on real files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "kl80x/platform/atomic_file.h"
#include "kl80x/platform/directory.h"
#include "kl80x/platform/lock_file.h"
#include "kl80x/test/temp_dir.h"

namespace kl80x::platform {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Counts the direct entries of a folder, which lets the replace test show that neither a success
// nor a failure leaves a temporary file. The tests set up their awkward cases with plain system
// calls: a folder renamed away, a link or a folder at the target's name, a FIFO where a lock file
// should be. Directory's open calls return an empty string on success and the problem as text
// otherwise. The replace and lock calls report through their result and fill in an error string.
std::size_t EntryCount(const std::string& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(Directory, AFolderSwappedAfterTheOpenIsNeverUsed) {
  TempDir scratch;
  const std::string path = scratch.Path() + "/state";
  Directory folder;
  bool created = false;
  ASSERT_EQ(folder.OpenPrivate(path, &created), "");
  EXPECT_TRUE(created);
  // Someone renames ours away and puts another folder at the path.
  ASSERT_EQ(::rename(path.c_str(), (scratch.Path() + "/moved").c_str()), 0);
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  std::string error;
  // The replace has to work relative to the folder that was opened, wherever it stands now, so the
  // record lands in "moved". Resolving the path again would put it into the newcomer's folder.
  ASSERT_TRUE(AtomicReplaceIn(folder, "record", "ours", FileAccess::Private, error)) << error;
  EXPECT_EQ(ReadFile(scratch.Path() + "/moved/record"), "ours");
  EXPECT_FALSE(fs::exists(path + "/record"));

  // The path now names the second folder, which mkdir made with mode 0700, so it passes. created
  // is still true from the first open, and the call must set it to false.
  Directory again;
  EXPECT_EQ(again.OpenPrivate(path, &created), "") << "an existing private folder is fine";
  EXPECT_FALSE(created);
}

TEST(Directory, OpenPrivateRefusesWhatIsNotAPrivateFolderOfOurs) {
  TempDir scratch;
  const std::string open = scratch.Path() + "/open", link = scratch.Path() + "/link";
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  // The umask can take bits away from the mode given to mkdir but does not touch chmod, so only
  // this makes the mode exactly 0777.
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  ASSERT_EQ(::symlink(open.c_str(), link.c_str()), 0);
  Directory folder;
  EXPECT_NE(folder.OpenPrivate(open).find("mode 0777"), std::string::npos);
  EXPECT_FALSE(folder.IsOpen());
  EXPECT_NE(folder.OpenPrivate(link).find("symbolic link"), std::string::npos);
  EXPECT_FALSE(folder.IsOpen());
  // Open refuses a link by default as well. With Links::Follow it goes through, and it does not
  // ask for a private folder: the one behind the link has mode 0777 and still opens.
  EXPECT_NE(folder.Open(link).find("symbolic link"), std::string::npos);
  EXPECT_EQ(folder.Open(link, Directory::Links::Follow), "");
}

TEST(AtomicReplace, ReplacesInOneStepAndLeavesNothingBehind) {
  TempDir scratch;
  const std::string target = scratch.Path() + "/file.json";
  const std::string elsewhere = scratch.Path() + "/elsewhere";
  WriteFile(elsewhere, "keep");
  ASSERT_EQ(::symlink(elsewhere.c_str(), target.c_str()), 0);
  // A fixed umask makes the shared mode below predictable: 0666 & ~022 = 0644. The private mode
  // stays 0600.
  const mode_t oldMask = ::umask(022);
  std::string error;
  ASSERT_TRUE(AtomicReplace(target, "new", FileAccess::Shared, error)) << error;
  struct stat st {};
  ASSERT_EQ(::lstat(target.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link itself is replaced";
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "the usual mode under the umask";
  EXPECT_EQ(ReadFile(target), "new");
  EXPECT_EQ(ReadFile(elsewhere), "keep") << "never written through the link";

  ASSERT_TRUE(AtomicReplace(target, "private", FileAccess::Private, error)) << error;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::umask(oldMask);
  // The two entries are file.json and elsewhere.
  EXPECT_EQ(EntryCount(scratch.Path()), 2u) << "no temporary file stays";

  // A rename that cannot happen (a folder at the name) keeps the old entry and leaves nothing.
  const std::string folderAtName = scratch.Path() + "/dir";
  ASSERT_EQ(::mkdir(folderAtName.c_str(), 0700), 0);
  // With a file inside, the folder cannot be mistaken for an empty one that might be removed to
  // make room.
  WriteFile(folderAtName + "/inside", "x");
  EXPECT_FALSE(AtomicReplace(folderAtName, "lost", FileAccess::Shared, error));
  EXPECT_NE(error.find(folderAtName), std::string::npos) << error;
  // The two entries from before plus "dir". The file inside it is not counted, since EntryCount
  // does not descend, so a leftover temporary file would make it four.
  EXPECT_EQ(EntryCount(scratch.Path()), 3u) << "no temporary file stays";
  EXPECT_FALSE(AtomicReplace(scratch.Path() + "/missing/file", "x", FileAccess::Shared, error));
}

// The accepted name is the target's own name, a dot and the six characters a1B2c3. Five or seven
// characters, a hyphen among them, another character in place of the dot, or no suffix at all must
// be refused, so that a neighbouring file is not taken for a leftover.
TEST(AtomicReplace, TemporaryNamesAreRecognised) {
  struct Case {
    const char* name;
    bool temporary;
  };
  const Case cases[] = {
      {"bridge-0000.rec.a1B2c3", true},  {"bridge-0000.rec", false},
      {"bridge-0000.rec.a1B2c", false},  {"bridge-0000.rec.a1B2c3d", false},
      {"bridge-0000.rec.a1-2c3", false}, {"bridge-0000.recXa1B2c3", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsTemporaryFileOf(c.name, "bridge-0000.rec"), c.temporary) << c.name;
}

TEST(LockFile, OneHolderAtATimeAndNothingButARegularFile) {
  TempDir scratch;
  const std::string path = scratch.Path() + "/guard.lock";
  std::string error;
  LockFile first, second;
  ASSERT_EQ(first.Acquire(path, error), LockFile::Result::Acquired) << error;
  EXPECT_TRUE(first.Held());
  EXPECT_EQ(first.Acquire(path, error), LockFile::Result::Acquired) << "holding already";
  // Both objects live in one process, so the lock has to tell holders apart by object. A lock that
  // belongs to the whole process, as a classic fcntl record lock does, would let the second one
  // in.
  EXPECT_EQ(second.Acquire(path, error), LockFile::Result::HeldElsewhere);
  EXPECT_FALSE(second.Held());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  first.Release();
  EXPECT_EQ(second.Acquire(path, error), LockFile::Result::Acquired) << "free once released";

  // A FIFO nobody reads must not hold the caller; a link is never followed.
  const std::string fifo = scratch.Path() + "/fifo.lock", link = scratch.Path() + "/link.lock";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  LockFile other;
  EXPECT_EQ(other.Acquire(fifo, error), LockFile::Result::Failed);
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
  // The link leads to guard.lock, a regular file that second holds at this point. The answer must
  // still be Failed because of the link, not HeldElsewhere because of that lock.
  EXPECT_EQ(other.Acquire(link, error), LockFile::Result::Failed);
  EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
  EXPECT_FALSE(other.Held());
}

}  // namespace
}  // namespace kl80x::platform
