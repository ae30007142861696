#include "kl80x/cli/backup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kl80x/cli/config_json.h"
#include "kl80x/test/scoped_env.h"
#include "kl80x/test/temp_dir.h"

namespace kl80x::cli {
namespace {

TEST(Backup, SerialNumbersBecomeSafeFileNameParts) {
  EXPECT_EQ(SafeSerialPart("KL0042"), "KL0042");
  EXPECT_EQ(SafeSerialPart("../../etc"), "------etc");
  EXPECT_EQ(SafeSerialPart("a/b c_d"), "a-b-c-d");
  EXPECT_EQ(SafeSerialPart(""), "unknown");
  EXPECT_EQ(SafeSerialPart(".."), "unknown");
  EXPECT_EQ(SafeSerialPart(std::string(40, 'x')).size(), 32u);
}

TEST(Backup, SavedPrivatelyAndNeverOverwrittenAndTheNewestIsFound) {
  test::TempDir root;
  const test::ScopedEnv state("XDG_STATE_HOME", root.Path().c_str());
  namespace fs = std::filesystem;

  std::string error;
  const auto first = SaveBackup(DefaultConfiguration(), 1001, error);
  const auto second = SaveBackup(DefaultConfiguration(), 1001, error);
  ASSERT_TRUE(first && second) << error;
  EXPECT_NE(*first, *second);
  EXPECT_EQ(fs::path(*first).parent_path(), fs::path(root.Path() + "/kl80x/backups"));
#ifndef _WIN32
  // On Windows the folder's rights are its owner's (checked when it is made); no mode bits.
  EXPECT_EQ(fs::status(BackupDirectory()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(*first).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif

  // Two backups of one millisecond: the second, with its suffix, is the newer.
  const std::string dir = BackupDirectory();
  for (const char* name : {"S1_20991231T000000.000Z_i7.json", "S1_20991231T000000.000Z_i7-2.json",
                           "S1_20991230T000000.000Z_i7.json", "OTHER_29991231T000000.000Z_i8.json"})
    std::ofstream(dir + "/" + name) << "{}";
  EXPECT_EQ(NewestBackup(7, "none"), dir + "/S1_20991231T000000.000Z_i7-2.json");
  // Found by its serial number when the instance differs.
  EXPECT_EQ(NewestBackup(99, "S1"), dir + "/S1_20991231T000000.000Z_i7-2.json");
  EXPECT_EQ(NewestBackup(8, "S1"), dir + "/OTHER_29991231T000000.000Z_i8.json");
  EXPECT_FALSE(NewestBackup(99, "nobody").has_value());
}

}  // namespace
}  // namespace kl80x::cli
