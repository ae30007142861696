// SPDX-License-Identifier: MIT
// A production line: four stations of sixteen emulated bridges each on one PostgreSQL server,
// filling one order of 100 boards. Boards are replaced between rounds as an operator would (new
// bridges, new instance numbers); station 0 is killed in the middle of a round and the database
// is stopped as by a crash and started again during another; every station that failed is run
// again. At the end the order has exactly 100 verified boards, each chip holds the serial of its
// trail row, and nothing is left open.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "database_fixture.h"
#include "kl80x/production/audit_store.h"
#include "kl80x/test/postgres_server.h"
#include "kl80x/test/wait.h"
#include "station_world.h"

namespace kl80x::production {
namespace {

using test::StationRun;
using test::StationWorld;

constexpr int kStations = 4, kBridges = 16, kBoards = 100, kMaxRounds = 12;
constexpr const char* kOrder = "PO-4711";

// The serial number a chip stores, from its record as `ctl dump` prints it.
std::string StoredSerial(const std::string& dump) {
  std::array<std::uint8_t, kChipConfigurationSize> bytes{};
  std::istringstream in(dump);
  std::size_t n = 0;
  for (std::string hex; n < bytes.size() && in >> hex; ++n)
    bytes[n] = static_cast<std::uint8_t>(std::stoul(hex, nullptr, 16));
  if (n != bytes.size()) return "(no record: " + dump + ")";
  const std::u16string serial(
      TextUpToFirstZero(ReadStringDescriptors(Deserialize(bytes)).serialNumber));
  return std::string(serial.begin(), serial.end());
}

// The present bridges of an emulator: slot by device-instance number, from `ctl list`.
std::map<std::uint32_t, int> PresentSlots(StationWorld& world) {
  std::map<std::uint32_t, int> slots;
  std::istringstream lines(world.emulator.Ctl({"list"}).out);
  for (std::string line; std::getline(lines, line);) {
    const auto i = line.find(" present instance=");
    if (i == std::string::npos) continue;
    slots[static_cast<std::uint32_t>(std::stoul(line.substr(i + 18)))] = std::stoi(line);
  }
  return slots;
}

class LineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = test::SharedPostgresServer();
    ASSERT_NE(server_, nullptr);
    std::string error;
    url_ = server_->NewDatabase(error);
    ASSERT_FALSE(url_.empty()) << error;
    templ_ = test::WriteBoardTemplate(folder_.Path() + "/board.hex");
    for (int s = 0; s < kStations; ++s) {
      worlds_.push_back(
          std::make_unique<StationWorld>(folder_.Path() + "/s" + std::to_string(s), kBridges, 200));
      ASSERT_TRUE(worlds_.back()->started);
    }
  }
  std::vector<std::string> Args(int s) const {
    return {"program", "--template", templ_,      "--serial-pattern",      "KL{YYMMDD}{SEQ:06}",
            "--db",    url_,         "--station", "s" + std::to_string(s), "--all",
            "--order", kOrder,       "--count",   std::to_string(kBoards), "--restart-timeout",
            "30000"};
  }
  // The trail, or (while the server is down) nothing.
  std::vector<Attempt> Trail(const AuditQuery& query = {}) {
    std::unique_ptr<AuditStore> store;
    std::string error;
    std::vector<Attempt> rows;
    if (!OpenAuditStore(url_, {.readOnly = true, .wait = std::chrono::seconds(5)}, store, error) ||
        !store->Query(query, rows, error))
      rows.clear();
    return rows;
  }
  std::size_t VerifiedForOrder() {
    return Trail({.order = kOrder, .result = AttemptResult::Verified}).size();
  }
  // The operator takes off every board that the trail shows verified, noting the serial its chip
  // holds, and puts a new one in its place.
  void ReplaceVerifiedBoards(int s) {
    StationWorld& world = *worlds_[s];
    const std::string station = "s" + std::to_string(s);
    std::map<std::uint32_t, std::string> verified;  // latest verified serial by instance
    for (const Attempt& a : Trail({.station = station, .result = AttemptResult::Verified}))
      verified[a.deviceInstance] = a.serial;
    for (const auto& [instance, slot] : PresentSlots(world)) {
      if (!verified.count(instance)) continue;
      chips_[{station, instance}] =
          StoredSerial(world.emulator.Ctl({"dump", std::to_string(slot)}).out);
      ASSERT_EQ(world.emulator.Ctl({"unplug", std::to_string(slot)}).exitCode, 0);
      ASSERT_EQ(world.emulator.Ctl({"plug"}).exitCode, 0);
    }
  }

  test::TempDir folder_;
  test::PostgresServer* server_ = nullptr;
  std::string url_, templ_;
  std::vector<std::unique_ptr<StationWorld>> worlds_;
  // What each chip taken off the line held: by station and device-instance number.
  std::map<std::pair<std::string, std::uint32_t>, std::string> chips_;
  std::map<int, std::vector<int>> exitCodes_;  // of each round's stations
};

TEST_F(LineTest, FourStationsFillAnOrderOfAHundredThroughAKillAndADatabaseCrash) {
  int round = 0;
  for (; round < kMaxRounds && VerifiedForOrder() < kBoards; ++round) {
    for (int s = 0; s < kStations; ++s) ASSERT_TRUE(worlds_[s]->cli.Start(Args(s)));
    if (round == 0) {
      // Station 0 is killed once some of its bridges are being written.
      ASSERT_TRUE(test::WaitUntil([&] { return Trail({.station = "s0"}).size() >= 4; },
                                  std::chrono::seconds(60)));
      worlds_[0]->cli.Kill();
    } else if (round == 1) {
      // The server crashes once this round has taken serials, and is back a second later.
      const std::size_t before = Trail().size();
      ASSERT_TRUE(
          test::WaitUntil([&] { return Trail().size() >= before + 8; }, std::chrono::seconds(60)));
      ASSERT_TRUE(server_->StopImmediately());
      std::this_thread::sleep_for(std::chrono::seconds(1));
      std::string error;
      ASSERT_TRUE(server_->StartAgain(error)) << error;
    }
    // A station that failed (the database went away, the order's last places were in progress
    // elsewhere) is simply run again in the next round.
    for (int s = 0; s < kStations; ++s)
      exitCodes_[round].push_back(worlds_[s]->cli.Finish().exitCode);
    for (int s = 0; s < kStations; ++s) ReplaceVerifiedBoards(s);
  }
  // Every station starts once more, as on the next shift: the order is complete, and each closes
  // what it left open.
  for (int s = 0; s < kStations; ++s) {
    const StationRun run = worlds_[s]->cli.Run(Args(s));
    EXPECT_EQ(run.exitCode, 0) << "s" << s << ":\n" << run.out << run.err;
  }
  RecordProperty("rounds", round);
  // The kill and the crash hit stations that were running.
  EXPECT_EQ(exitCodes_[0].at(0), -1);
  EXPECT_THAT(exitCodes_[1], ::testing::Contains(::testing::Ne(0)));
  for (const auto& [r, codes] : exitCodes_)
    std::cout << "round " << r << ": exit codes " << ::testing::PrintToString(codes) << "\n";

  const std::vector<Attempt> trail = Trail();
  std::set<std::string> serials;
  std::map<std::string, int> results;
  int verified = 0;
  for (const Attempt& a : trail) {
    EXPECT_TRUE(serials.insert(a.serial).second) << a.serial << " twice";
    EXPECT_NE(a.result, AttemptResult::Started) << a.serial << " left open";
    ++results[std::string(ResultText(a.result))];
    if (a.result != AttemptResult::Verified) continue;
    EXPECT_EQ(a.order, kOrder);
    ++verified;
    const auto chip = chips_.find({a.station, a.deviceInstance});
    ASSERT_NE(chip, chips_.end()) << a.serial << ": its board was not taken off";
    EXPECT_EQ(chip->second, a.serial) << a.station << " i" << a.deviceInstance;
  }
  EXPECT_EQ(verified, kBoards);
  EXPECT_EQ(VerifiedForOrder(), static_cast<std::size_t>(kBoards));

  // The trail as audit prints it adds up to the same.
  const StationRun audit = worlds_[0]->cli.Run({"audit", "--db", url_, "--json"});
  ASSERT_EQ(audit.exitCode, 0) << audit.err;
  const auto rows = nlohmann::json::parse(audit.out)["attempts"];
  std::map<std::string, int> audited;
  for (const auto& row : rows) ++audited[row["result"].get<std::string>()];
  EXPECT_EQ(audited, results);
  EXPECT_EQ(rows.size(), trail.size());
  EXPECT_EQ(audited["verified"], kBoards);

  // The yield adds up: per station and for the order, to the trail's counts.
  const StationRun yield =
      worlds_[0]->cli.Run({"audit", "--db", url_, "--summary", "--order", kOrder, "--json"});
  ASSERT_EQ(yield.exitCode, 0) << yield.out << yield.err;
  const auto summary = nlohmann::json::parse(yield.out);
  const auto& total = summary["total"];
  EXPECT_EQ(total["verified"], kBoards);
  EXPECT_EQ(total["open"], 0);
  int failed = 0;
  for (const auto& [result, n] : total["failed"].items()) failed += n.get<int>();
  EXPECT_EQ(total["attempts"].get<int>(), kBoards + failed);
  EXPECT_EQ(total["attempts"].get<std::size_t>(), trail.size());
  int byStation = 0;
  for (const auto& row : summary["stations"]) byStation += row["verified"].get<int>();
  EXPECT_EQ(summary["stations"].size(), static_cast<std::size_t>(kStations));
  EXPECT_EQ(byStation, kBoards);
  ASSERT_EQ(summary["orders"].size(), 1u);
  EXPECT_EQ(summary["orders"][0]["order"], kOrder);
  EXPECT_EQ(summary["orders"][0]["verified"], kBoards);
}

}  // namespace
}  // namespace kl80x::production
