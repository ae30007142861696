// SPDX-License-Identifier: MIT
// Durable appends, creations, whole reads and removals on real files, and what they refuse.
#include "kl80x/platform/durable_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "kl80x/test/temp_dir.h"

namespace kl80x::platform {
namespace {

using test::TempDir;

// Each test builds its paths in a fresh TempDir, makes the durable calls there and checks the
// result by separate means: stat and lstat for type and mode, access for absence, test::ReadFile
// for content. The outcome is in the return value, and a refused append or creation must also name
// the path in its error text. The first test pairs appending with reading, so that one call has to
// give back what the other wrote. The later ones deal with names that are already taken or cannot
// be reached.
TEST(DurableFile, AppendsCreatePrivatelyAndReadBackWhole) {
  TempDir scratch;
  const std::string path = scratch.Path() + "/journal.txt";
  std::string text, error;
  bool missing = false;
  // A file that is not there counts as a successful read with missing set, so a caller has to look
  // at the flag and not only at the return value.
  ASSERT_TRUE(ReadWholeFile(path, text, missing, error)) << error;
  EXPECT_TRUE(missing);

  ASSERT_TRUE(AppendDurably(path, "one\n", error)) << error;
  ASSERT_TRUE(AppendDurably(path, std::string(10000, 'x') + "\n", error)) << error;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // missing is still true from the first read, so the check below also shows that the call sets it
  // back to false.
  ASSERT_TRUE(ReadWholeFile(path, text, missing, error)) << error;
  EXPECT_FALSE(missing);
  EXPECT_EQ(text, "one\n" + std::string(10000, 'x') + "\n");

  ASSERT_TRUE(RemoveDurably(path, error)) << error;
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  EXPECT_TRUE(RemoveDurably(path, error)) << "a missing file is no error: " << error;
}

// A FIFO would block the caller; a link would write somewhere else.
TEST(DurableFile, NeitherAFifoNorALinkIsUsed) {
  TempDir scratch;
  const std::string fifo = scratch.Path() + "/fifo";
  const std::string target = scratch.Path() + "/target";
  const std::string link = scratch.Path() + "/link";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  test::WriteFile(target, "kept");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  // The link's target is an ordinary file that could be read and appended to, so only the link
  // itself can be the reason for the refusal.
  for (const std::string& path : {fifo, link}) {
    std::string text, error;
    bool missing = false;
    EXPECT_FALSE(AppendDurably(path, "line\n", error)) << path;
    EXPECT_NE(error.find(path), std::string::npos) << error;
    // Cleared so that the check after the read cannot pass on the text the append left behind.
    error.clear();
    EXPECT_FALSE(ReadWholeFile(path, text, missing, error)) << path;
    EXPECT_FALSE(error.empty());
  }
  EXPECT_EQ(test::ReadFile(target), "kept");
}

TEST(DurableFile, CreateMakesANewFileWithItsContentAndMode) {
  TempDir scratch;
  // The umask can only be read by setting it, so it is changed and put back at once. The shared
  // case follows from it: a umask of 022 gives 0666 & ~022 = 0644.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  const struct {
    FileAccess access;
    mode_t mode;
  } cases[] = {{FileAccess::Private, 0600}, {FileAccess::Shared, 0666 & ~mask}};
  for (const auto& c : cases) {
    // The mode goes into the name in decimal: 0600 gives backup-384.json.
    const std::string path = scratch.Path() + "/backup-" + std::to_string(c.mode) + ".json";
    const std::string content = std::string(70000, 'b') + "\n";  // more than one write may take
    std::string error;
    ASSERT_EQ(CreateDurably(path, content, c.access, error), CreateResult::Created) << error;
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(test::ReadFile(path), content);
  }
  std::string error;
  // The parent folder does not exist. That must come back as Failed, not as Exists, and the folder
  // is not made on the way.
  const std::string lost = scratch.Path() + "/missing/backup.json";
  EXPECT_EQ(CreateDurably(lost, "x", FileAccess::Private, error), CreateResult::Failed);
  EXPECT_NE(error.find(lost), std::string::npos) << error;
}

// Whatever stands at the name stays as it was: nothing is replaced, written through or waited on.
TEST(DurableFile, CreateNeverTouchesWhatIsAtTheName) {
  TempDir scratch;
  const std::string target = scratch.Path() + "/target";
  test::WriteFile(target, "kept");
  const std::string file = scratch.Path() + "/file", link = scratch.Path() + "/link",
                    dangling = scratch.Path() + "/dangling", fifo = scratch.Path() + "/fifo",
                    folder = scratch.Path() + "/folder";
  test::WriteFile(file, "old");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  // A check that follows links would find nothing here and go on to create the file "nowhere". The
  // last line of the test looks for exactly that.
  ASSERT_EQ(::symlink((scratch.Path() + "/nowhere").c_str(), dangling.c_str()), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  for (const std::string& path : {file, link, dangling, fifo, folder}) {
    std::string error;
    EXPECT_EQ(CreateDurably(path, "new", FileAccess::Private, error), CreateResult::Exists) << path;
    EXPECT_NE(error.find(path), std::string::npos) << error;
  }
  EXPECT_EQ(test::ReadFile(file), "old");
  EXPECT_EQ(test::ReadFile(target), "kept");
  EXPECT_NE(::access((scratch.Path() + "/nowhere").c_str(), F_OK), 0) << "made through a link";
}

}  // namespace
}  // namespace kl80x::platform
