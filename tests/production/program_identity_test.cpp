// SPDX-License-Identifier: MIT
// program --all on many bridges that restart within a few milliseconds: each attempt writes the
// bridge it read, and every verified attempt's chip holds exactly the serial the trail gives it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>

#include "kl80x/config/chip_configuration.h"
#include "kl80x/log/format.h"
#include "kl80x/production/audit_store.h"
#include "kl80x/production/text.h"
#include "kl80x/test/cli_station.h"
#include "kl80x/test/emulator_process.h"
#include "kl80x/test/temp_dir.h"

namespace kl80x::production {
namespace {

// Programs all 32 bridges of one emulator in three rounds against one SQLite trail, then compares
// two independent accounts of each round. The trail rows say which serial an attempt gave to which
// bridge; StoredSerials reads what the flash holds. Within a round the station must have ended
// before the dumps are taken, and that round's serials join the set of earlier ones only after its
// checks.
constexpr int kBridges = 32, kRounds = 3;

// Returns the path so that a call can stand as a constructor argument. Only the last folder of the
// path is made, so its parent must exist.
std::string Dir(const std::string& path) {
  ::mkdir(path.c_str(), 0700);
  return path;
}

// The serial number stored in each bridge's flash, by device-instance number, from `ctl list`
// and `ctl dump`.
std::map<std::uint32_t, std::string> StoredSerials(const test::EmulatorProcess& emulator) {
  std::map<std::uint32_t, std::string> serials;
  std::istringstream lines(emulator.Ctl({"list"}).out);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find(" instance=");
    // A line that names no instance describes no bridge.
    if (at == std::string::npos) continue;
    const std::string slot = line.substr(0, line.find(' '));
    // " instance=" is 10 characters long, and stoul stops at the first character that is no digit.
    const auto instance = static_cast<std::uint32_t>(std::stoul(line.substr(at + 10)));
    std::string hex;
    for (char c : emulator.Ctl({"dump", slot}).out)
      if (std::isxdigit(static_cast<unsigned char>(c))) hex.push_back(c);
    ChipConfigurationBytes bytes{};
    // A dump of another length leaves its bridge out of the map, which the caller notices by the
    // map's size.
    if (hex.size() != 2 * bytes.size()) continue;
    for (std::size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    serials[instance] =
        ToUtf8(TextUpToFirstZero(ReadStringDescriptors(Deserialize(bytes)).serialNumber));
  }
  return serials;
}

// The parameter is the emulator's restart time in milliseconds.
class QuickRestartTest : public ::testing::TestWithParam<int> {};

TEST_P(QuickRestartTest, EveryVerifiedChipHoldsItsOwnSerialAndNoOtherAttemptsSerial) {
  test::TempDir root;
  test::EmulatorProcess emulator(Dir(root.Path() + "/emu"));
  ASSERT_TRUE(emulator.Start(
      {"--bridges", std::to_string(kBridges), "--restart-ms", std::to_string(GetParam())}));
  test::CliStation cli(Dir(root.Path() + "/cli"), emulator.DeviceDir());
  ChipConfiguration templ = DefaultConfiguration();
  BuildStringDescriptors(templ, u"TORV", u"Production line board", u"0");
  const std::string templatePath = root.Path() + "/board.hex";
  test::WriteFile(templatePath, HexText(Serialize(templ)) + "\n");
  const std::string db = root.Path() + "/trail.sqlite";

  std::set<std::string> earlier;  // serials of the rounds before
  int notVerified = 0;
  for (int round = 0; round < kRounds; ++round) {
    // A station name per round lets the query below return this round's rows alone, though the
    // rounds share one database.
    const std::string station = "r" + std::to_string(round);
    const test::StationRun run = cli.Run({"program", "--template", templatePath, "--serial-pattern",
                                          "Q{SEQ:06}", "--db", db, "--station", station, "--all"});
    // Other exit codes pass, since a failed attempt is counted further down.
    ASSERT_NE(run.exitCode, -1) << run.err;

    std::unique_ptr<AuditStore> store;
    std::string error;
    std::vector<Attempt> trail;
    AuditQuery query;
    query.station = station;
    ASSERT_TRUE(OpenAuditStore(db, store, error) && store->Query(query, trail, error)) << error;
    ASSERT_EQ(trail.size(), static_cast<std::size_t>(kBridges)) << run.out << run.err;

    const std::map<std::uint32_t, std::string> stored = StoredSerials(emulator);
    ASSERT_EQ(stored.size(), static_cast<std::size_t>(kBridges));
    std::map<std::string, std::uint32_t> owner;  // this round's serial -> its attempt's bridge
    // The lookup from serial to bridge must be complete before any chip is judged by it.
    for (const Attempt& a : trail) owner[a.serial] = a.deviceInstance;
    for (const Attempt& a : trail) {
      if (a.result != AttemptResult::Verified) {
        ++notVerified;
        continue;
      }
      EXPECT_EQ(stored.at(a.deviceInstance), a.serial)
          << "round " << round << ": the trail says bridge i" << a.deviceInstance
          << " verified with " << a.serial;
    }
    // This covers bridges whose attempt was not verified too: such a chip may hold its own
    // attempt's serial, but not one given to another bridge.
    for (const auto& [instance, serial] : stored) {
      const auto it = owner.find(serial);
      // The message reads it->second only when the check fails, and then `it` is not end().
      EXPECT_TRUE(it == owner.end() || it->second == instance)
          << "round " << round << ": bridge i" << instance << " holds " << serial
          << ", which the trail gives to bridge i" << it->second;
      EXPECT_EQ(earlier.count(serial), 0u) << "round " << round << ": bridge i" << instance
                                           << " still holds " << serial << " of an earlier round";
    }
    // Added after the checks, or each chip's new serial would count as one of an earlier round.
    for (const Attempt& a : trail) earlier.insert(a.serial);
  }
  // Not a condition of the test (a loaded machine may fail an attempt honestly), but shown.
  RecordProperty("not_verified", notVerified);
  std::printf("restart %d ms: %d of %d attempts not verified\n", GetParam(), notVerified,
              kBridges * kRounds);
}

INSTANTIATE_TEST_SUITE_P(RestartMs, QuickRestartTest, ::testing::Values(0, 1, 5));

}  // namespace
}  // namespace kl80x::production
