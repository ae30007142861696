// SPDX-License-Identifier: MIT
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
  const auto chosen = [&](std::uint32_t instance, const char* serial, bool unique) {
    std::string e;
    const auto c = ChooseBackup(instance, serial, unique, e);
    return c ? c->path : "refused: " + e;
  };
  EXPECT_EQ(chosen(7, "none", true), dir + "/S1_20991231T000000.000Z_i7-2.json");
  // The instance's own backup wins over a newer one of the same serial number.
  EXPECT_EQ(chosen(8, "S1", true), dir + "/OTHER_29991231T000000.000Z_i8.json");
  // By serial number only when that instance has none and the serial is this bridge's alone.
  EXPECT_EQ(chosen(99, "S1", true), dir + "/S1_20991231T000000.000Z_i7-2.json");
  EXPECT_NE(chosen(99, "S1", false).find("refused: no backup of device-instance number 99"),
            std::string::npos);
  EXPECT_NE(chosen(99, "nobody", true).find("refused: no backup"), std::string::npos);
#ifndef _WIN32
  // Links and mode bits are POSIX matters: Wine makes no links, and a Windows folder's rights are
  // its access list.
  // A link in the folder is no backup.
  fs::create_symlink(dir + "/S1_20991231T000000.000Z_i7.json",
                     dir + "/S1_29991231T000000.000Z_i7.json");
  EXPECT_EQ(chosen(7, "none", true), dir + "/S1_20991231T000000.000Z_i7-2.json");
  // A folder that saving would refuse is refused here too.
  fs::permissions(dir, fs::perms::all);
  EXPECT_NE(chosen(7, "none", true).find("refused: the backup folder"), std::string::npos);
  fs::permissions(dir, fs::perms::owner_all);
#endif
}

}  // namespace
}  // namespace kl80x::cli
