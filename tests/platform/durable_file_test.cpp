// SPDX-License-Identifier: MIT
// Durable appends, whole reads and removals on real files, and what they refuse.
#include "kl80x/platform/durable_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "kl80x/test/temp_dir.h"

namespace kl80x::platform {
namespace {

using test::TempDir;

TEST(DurableFile, AppendsCreatePrivatelyAndReadBackWhole) {
  TempDir scratch;
  const std::string path = scratch.Path() + "/journal.txt";
  std::string text, error;
  bool missing = false;
  ASSERT_TRUE(ReadWholeFile(path, text, missing, error)) << error;
  EXPECT_TRUE(missing);

  ASSERT_TRUE(AppendDurably(path, "one\n", error)) << error;
  ASSERT_TRUE(AppendDurably(path, std::string(10000, 'x') + "\n", error)) << error;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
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
  for (const std::string& path : {fifo, link}) {
    std::string text, error;
    bool missing = false;
    EXPECT_FALSE(AppendDurably(path, "line\n", error)) << path;
    EXPECT_NE(error.find(path), std::string::npos) << error;
    error.clear();
    EXPECT_FALSE(ReadWholeFile(path, text, missing, error)) << path;
    EXPECT_FALSE(error.empty());
  }
  EXPECT_EQ(test::ReadFile(target), "kept");
}

}  // namespace
}  // namespace kl80x::platform
