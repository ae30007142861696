// SPDX-License-Identifier: MIT
// program and audit end to end: real kl80x-cli station processes, each against its own emulator
// process, sharing one SQLite file or one PostgreSQL database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "database_fixture.h"
#include "kl80x/config/chip_configuration.h"
#include "kl80x/production/audit_store.h"
#include "kl80x/production/text.h"
#include "kl80x/test/child_process.h"
#include "kl80x/test/cli_station.h"
#include "kl80x/test/emulator_process.h"
#include "kl80x/test/temp_dir.h"
#include "kl80x/test/wait.h"
#include "station_world.h"

namespace kl80x::production {
namespace {

using test::CliStation;
using test::EmulatorProcess;
using test::StationRun;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs kl80x-cli as real processes and judges them by three kinds of evidence: exit code and
// output, the rows in the trail, and what the emulated chips hold. ProgramTest repeats its cases
// on both databases and lets several worlds share one; ProgramCommandTest gives each case one
// world of two bridges and an SQLite file of its own. Faults are set through emulator.Ctl before
// the station reaches the bridge they concern. Start and Finish bracket a station that works
// beside the test, while Run hands back a finished one, so its rows and chips can be read at once.
constexpr const char* kPattern = "KL{YYMMDD}{SEQ:06}";

using World = test::StationWorld;

// A different manufacturer text gives a template with other bytes, which the tests use for a
// second template of an order and for one that the check refuses.
std::string WriteTemplate(const std::string& path, std::u16string_view manufacturer = u"TORV") {
  return test::WriteBoardTemplate(path, manufacturer);
}

// The --db value may be a file path or a database URL, so both fixtures share these arguments.
// Tests append further options at the end.
std::vector<std::string> ProgramArgs(const std::string& templ, const std::string& db,
                                     const std::string& station) {
  return {"program",   "--template", templ,  "--serial-pattern", kPattern, "--db", db,
          "--station", station,      "--all"};
}

// The fixture supplies url_, the database of the current parameter, and folder_, where templates,
// lists and worlds are put.
class ProgramTest : public test::DatabaseTest {
 protected:
  // Opens the store anew for each call, so it sees what other processes have written by then. A
  // failed open or query marks the test as failed but does not end it; the caller goes on with the
  // rows it got. That also holds inside a WaitUntil condition, where one failed poll fails the
  // test.
  std::vector<Attempt> Trail(const AuditQuery& query = {}) {
    std::unique_ptr<AuditStore> store;
    std::string error;
    std::vector<Attempt> rows;
    if (!OpenAuditStore(url_, store, error) || !store->Query(query, rows, error))
      ADD_FAILURE() << error;
    return rows;
  }
  static void ExpectUniqueSerials(const std::vector<Attempt>& trail) {
    std::set<std::string> serials;
    // insert() reports false in `second` for a serial that is in the set already. EXPECT rather
    // than ASSERT lets one run name all the duplicates.
    for (const Attempt& a : trail) EXPECT_TRUE(serials.insert(a.serial).second) << a.serial;
  }
};

// Four stations with six bridges each run twice on one database, which makes 4 * 6 * 2 = 48
// attempts that all draw from the same counter.
TEST_P(ProgramTest, StationsProgrammingAtOnceNeverShareASerial) {
  constexpr int kStations = 4, kBridges = 6, kRounds = 2;
  const std::string templ = WriteTemplate(folder_.Path() + "/board.hex");
  std::vector<std::unique_ptr<World>> worlds;
  for (int s = 0; s < kStations; ++s) {
    // Held by pointer, so a world stays where it is while the vector grows.
    worlds.push_back(
        std::make_unique<World>(folder_.Path() + "/s" + std::to_string(s), kBridges, 200));
    ASSERT_TRUE(worlds.back()->started);
  }
  for (int round = 0; round < kRounds; ++round) {
    // All stations are started before the first is waited for. With Finish in this loop they would
    // run one after the other and never compete for a serial.
    for (int s = 0; s < kStations; ++s)
      ASSERT_TRUE(worlds[s]->cli.Start(ProgramArgs(templ, url_, "s" + std::to_string(s))));
    for (int s = 0; s < kStations; ++s) {
      const StationRun run = worlds[s]->cli.Finish();
      EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    }
  }

  const std::vector<Attempt> trail = Trail();
  ASSERT_EQ(trail.size(), static_cast<std::size_t>(kStations * kBridges * kRounds));
  ExpectUniqueSerials(trail);
  // Keyed by station first, because each emulator numbers its own bridges and the same instance
  // can occur under several stations. The pointers stay valid since `trail` is const and outlives
  // the map.
  std::map<std::string, std::map<std::uint32_t, std::vector<const Attempt*>>> byStation;
  for (const Attempt& a : trail) {
    EXPECT_EQ(a.result, AttemptResult::Verified) << a.serial << ": " << a.error;
    // Two hex digits per byte: 304 characters are a chip record of 152 bytes.
    EXPECT_EQ(a.beforeHex.size(), 304u);
    EXPECT_EQ(a.afterHex.size(), 304u);
    byStation[a.station][a.deviceInstance].push_back(&a);
  }
  ASSERT_EQ(byStation.size(), static_cast<std::size_t>(kStations));
  for (int s = 0; s < kStations; ++s) {
    // operator[] would add an empty entry for an unknown station name; the size check on the next
    // line then fails.
    const auto& bridges = byStation["s" + std::to_string(s)];
    ASSERT_EQ(bridges.size(), static_cast<std::size_t>(kBridges));
    // What each bridge runs is the serial of its last attempt.
    const auto running = worlds[s]->RunningSerials();
    for (const auto& [instance, attempts] : bridges) {
      ASSERT_EQ(attempts.size(), static_cast<std::size_t>(kRounds));
      // Relies on the query returning a bridge's attempts oldest first, so that back() is the one
      // of the last round.
      EXPECT_EQ(running.at(instance), attempts.back()->serial);
    }
  }
}

// Station s0 is killed while its five attempts are open. The other three must finish undisturbed,
// and a new start of s0 must settle what the killed process left behind.
TEST_P(ProgramTest, KilledStationIsInterruptedAndTheOthersCarryOn) {
  constexpr int kStations = 4, kBridges = 5, kSlowRestartMs = 20000;
  const std::string templ = WriteTemplate(folder_.Path() + "/board.hex");
  std::vector<std::unique_ptr<World>> worlds;
  for (int s = 0; s < kStations; ++s) {
    // Station 0's bridges take long to restart (far longer than all its reads and allocations
    // take, even on a loaded machine, where 5 s was seen to pass), so that it is caught in the
    // middle of every attempt.
    worlds.push_back(std::make_unique<World>(folder_.Path() + "/s" + std::to_string(s), kBridges,
                                             s == 0 ? kSlowRestartMs : 200));
    ASSERT_TRUE(worlds.back()->started);
  }
  for (int s = 0; s < kStations; ++s)
    ASSERT_TRUE(worlds[s]->cli.Start(ProgramArgs(templ, url_, "s" + std::to_string(s))));
  // Killed once every one of its bridges has its serial and is being written.
  ASSERT_TRUE(test::WaitUntil(
      [&] { return Trail({.station = "s0"}).size() == static_cast<std::size_t>(kBridges); },
      std::chrono::seconds(60)));
  // The -1 below is how the test helper reports a process ended by a signal, here the kill.
  worlds[0]->cli.Kill();
  EXPECT_EQ(worlds[0]->cli.Finish().exitCode, -1);
  // These stations shared the database with the killed one, so a lock or an unfinished transaction
  // it left there would show up as a failure here.
  for (int s = 1; s < kStations; ++s) {
    const StationRun run = worlds[s]->cli.Finish();
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  }
  // Must be read before s0 starts again, because that start is what closes the open attempts.
  for (const Attempt& a : Trail({.station = "s0"})) EXPECT_EQ(a.result, AttemptResult::Started);

  // The station starts again once its bridges are back.
  ASSERT_TRUE(
      test::WaitUntil([&] { return worlds[0]->Present() == kBridges; }, std::chrono::seconds(120)));
  // It waits for the slow restarts of its own writes too.
  auto againArgs = ProgramArgs(templ, url_, "s0");
  // 60000 leaves room for restarts of 20000 ms; the new station would otherwise give up on bridges
  // that are merely slow.
  againArgs.insert(againArgs.end(), {"--restart-timeout", "60000"});
  const StationRun again = worlds[0]->cli.Run(againArgs);
  EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
  EXPECT_THAT(again.err, HasSubstr("attempt(s) that station \"s0\" left open"));

  const std::vector<Attempt> trail = Trail();
  // 4 * 5 attempts of the first runs and 5 of the second run of s0 make 25. Settling a killed
  // attempt updates its row and adds none.
  EXPECT_EQ(trail.size(), static_cast<std::size_t>(kStations * kBridges + kBridges));
  ExpectUniqueSerials(trail);
  std::map<std::string, std::map<AttemptResult, int>> counts;
  for (const Attempt& a : trail) ++counts[a.station][a.result];
  // Each killed attempt is verified (after restart) where its write had reached the chip, and
  // interrupted where it had not; the second run verified every bridge again.
  int afterRestart = 0;
  for (const Attempt& a : trail)
    if (a.result == AttemptResult::Verified && a.error.find("verified (after restart)") == 0)
      ++afterRestart;
  // The split between the two outcomes depends on how far each write had come, so only the sums
  // are fixed. With 2 interrupted and 3 verified after restart, the first sum is 2 + 3 = 5 and s0
  // has 5 + 3 = 8 verified attempts, five of them from the second run.
  EXPECT_EQ(counts["s0"][AttemptResult::Interrupted] + afterRestart, kBridges);
  EXPECT_EQ(counts["s0"][AttemptResult::Verified], kBridges + afterRestart);
  for (int s = 1; s < kStations; ++s)
    EXPECT_EQ(counts["s" + std::to_string(s)][AttemptResult::Verified], kBridges);
}

// Three of four bridges fail in different ways in one run: slot 0 in the write, slot 1 in the
// comparison after it, slot 2 by being unplugged. Slot 3 is left alone. Slot n is device instance
// 1001 + n.
TEST_P(ProgramTest, InjectedFailuresAreRecordedAndTheirSerialsNeverReissued) {
  const std::string templ = WriteTemplate(folder_.Path() + "/board.hex");
  World world(folder_.Path() + "/w", 4, 1500);
  ASSERT_TRUE(world.started);
  // Both faults are set before the station starts, so they are in place when it writes to slots 0
  // and 1.
  ASSERT_EQ(world.emulator.Ctl({"fail", "0", "WriteConfiguration", "1", "31"}).exitCode, 0);
  ASSERT_EQ(world.emulator.Ctl({"mangle-write", "1", "1"}).exitCode, 0);
  auto args = ProgramArgs(templ, url_, "line");
  // Above the 1500 ms a restart takes, so the healthy bridge comes back in time, yet short enough
  // that the wait for the unplugged one ends soon.
  args.insert(args.end(), {"--restart-timeout", "6000"});
  ASSERT_TRUE(world.cli.Start(args));
  // Bridge 2 is pulled once its serial is taken: in the write or during its restart.
  ASSERT_TRUE(test::WaitUntil([&] {
    // A row for instance 1003 appears when its serial is allocated, which comes before the write.
    // Unplugging earlier could leave the bridge without any attempt to check.
    for (const Attempt& a : Trail())
      if (a.deviceInstance == 1003) return true;
    return false;
  }));
  ASSERT_EQ(world.emulator.Ctl({"unplug", "2"}).exitCode, 0);
  const StationRun run = world.cli.Finish();
  // A run whose only fault is a verification mismatch ends with 3 elsewhere in these tests; with
  // failed writes among the results it is 1.
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;

  // Holds copies, since the vector that Trail() returns is gone after the loop. There is one
  // attempt per bridge so far, so no entry is overwritten.
  std::map<std::uint32_t, Attempt> first;
  for (const Attempt& a : Trail()) first[a.deviceInstance] = a;
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first[1001].result, AttemptResult::WriteFailed);
  EXPECT_THAT(first[1001].error, HasSubstr("the write failed"));
  EXPECT_EQ(first[1002].result, AttemptResult::VerificationMismatch);
  EXPECT_THAT(first[1002].error, HasSubstr("Serial Number"));
  // Pulled during the write, it kept its old record; pulled during its restart, it was written
  // and may run the new serial, which nobody could read back.
  EXPECT_THAT(first[1003].result,
              ::testing::AnyOf(AttemptResult::WriteFailed, AttemptResult::WrittenNotVerified));
  // The summary must give the same serial and result text as the trail, also for the bridges that
  // failed.
  for (const auto& [instance, a] : first)
    EXPECT_THAT(run.out, HasSubstr(a.serial + "  " + std::string(ResultText(a.result))));

  // Programmed again, every bridge gets a serial it never had.
  ASSERT_EQ(world.emulator.Ctl({"plug", "--slot", "2"}).exitCode, 0);
  // --all takes the bridges that are present when the station starts, so without this wait the
  // replugged one could be left out.
  ASSERT_TRUE(test::WaitUntil([&] { return world.Present() == 4; }));
  const StationRun again = world.cli.Run(ProgramArgs(templ, url_, "line"));
  EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
  const auto trail = Trail();
  // Four rows of the first run and four of the second. Uniqueness over all eight shows that a
  // serial spent on a failed attempt is not given out again.
  EXPECT_EQ(trail.size(), 8u);
  ExpectUniqueSerials(trail);
}

// Takes `args` by value, so the caller's list stays as it was and can be extended differently for
// the next run.
std::vector<std::string> With(std::vector<std::string> args,
                              std::initializer_list<std::string> more) {
  args.insert(args.end(), more);
  return args;
}

// An order for four boards is shared by two stations with three bridges each, so the second can
// fill just one place. Running again must then do nothing, and a changed count or template must be
// refused.
TEST_P(ProgramTest, AnOrdersCountHoldsAcrossStationsAndARunAgainResumesIt) {
  const std::string templ = WriteTemplate(folder_.Path() + "/board.hex");
  World north(folder_.Path() + "/n", 3, 100), south(folder_.Path() + "/s", 3, 100);
  ASSERT_TRUE(north.started && south.started);
  // Only the station and the options after it vary; template, pattern and database stay the same,
  // as the order requires.
  const auto order = [&](const std::string& station, std::initializer_list<std::string> more) {
    return With(ProgramArgs(templ, url_, station), more);
  };

  // North's three bridges take three of the four places.
  StationRun run =
      north.cli.Run(order("north", {"--order", "PO-1", "--count", "4", "--operator", "ana"}));
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  // South joins without repeating the count: one place is left, so two bridges wait.
  run = south.cli.Run(order("south", {"--order", "PO-1", "--json"}));
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  // With exceptions off, bad JSON yields a discarded value instead of a throw, so the assertion
  // below can show the output that did not parse.
  const auto json = nlohmann::json::parse(run.out, nullptr, false);
  ASSERT_TRUE(json.is_object()) << run.out;
  std::map<std::string, int> results;
  for (const auto& b : json["bridges"]) ++results[b["result"].get<std::string>()];
  // 4 - 3 = 1 place for South's three bridges: one is verified and two are told that the order is
  // complete.
  EXPECT_EQ(results, (std::map<std::string, int>{{"order complete", 2}, {"verified", 1}}));

  std::vector<Attempt> trail = Trail({.order = "PO-1"});
  ASSERT_EQ(trail.size(), 4u) << "a refused place takes no serial";
  const std::string bytes = test::ReadFile(templ);
  for (const Attempt& a : trail) {
    EXPECT_EQ(a.result, AttemptResult::Verified);
    EXPECT_EQ(a.templateName, "board.hex");
    // The recorded hash is that of the template file's bytes as they stand on disk, line ends
    // included.
    EXPECT_EQ(a.templateSha256, Sha256Hex(bytes));
    // This text has to follow the version number of the program.
    EXPECT_EQ(a.programVersion, "1.1.0");
    // South was given no --operator, and its attempt must still carry a name.
    EXPECT_FALSE(a.operatorName.empty());
  }
  // North ran first, so the oldest row is one of its attempts.
  EXPECT_EQ(trail[0].operatorName, "ana");

  // The order is complete: north again skips its three bridges, which hold their serials.
  const auto before = north.RunningSerials();
  run = north.cli.Run(order("north", {"--order", "PO-1"}));
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("skipped (verified before)"));
  EXPECT_THAT(run.out, HasSubstr("still holds serial " + trail[0].serial));
  // The same serials on the chips and no new row in the trail: a skipped bridge is neither written
  // nor given an attempt.
  EXPECT_EQ(north.RunningSerials(), before);
  EXPECT_EQ(Trail().size(), 4u);

  // Another count or template for the order is refused before anything starts.
  run = south.cli.Run(order("south", {"--order", "PO-1", "--count", "5"}));
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_THAT(run.err, HasSubstr("with 4, not 5"));
  // Only the manufacturer differs, which is enough to change the hash. The refusal names the hash
  // the order was begun with, not that of the new file.
  const std::string other = WriteTemplate(folder_.Path() + "/other.hex", u"ACME");
  run = south.cli.Run(With(ProgramArgs(other, url_, "south"), {"--order", "PO-1"}));
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_THAT(run.err, HasSubstr("another template (SHA-256 " + Sha256Hex(bytes)));
  EXPECT_EQ(Trail().size(), 4u);
}

// The pattern has one digit, so it yields nine serials, V1 to V9. Each run of the three bridges
// uses three of them, which brings the counter to its end after three runs.
TEST_P(ProgramTest, AStationRefusesWhenTheSerialsLeftCannotCoverItsBridgesOrTheCount) {
  const std::string templ = WriteTemplate(folder_.Path() + "/board.hex");
  World world(folder_.Path() + "/w", 3, 100);
  ASSERT_TRUE(world.started);
  const auto args = [&](std::initializer_list<std::string> more) {
    return With({"program", "--template", templ, "--serial-pattern", "V{SEQ:1}", "--db", url_,
                 "--station", "line", "--all"},
                more);
  };
  StationRun run = world.cli.Run(args({}));
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  // Six serials are left and would cover the three bridges; it is the order's count of 7 that they
  // cannot.
  run = world.cli.Run(args({"--order", "big", "--count", "7"}));
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_THAT(run.err, HasSubstr("has 6 serial(s) left, and order \"big\" still needs 7"));
  // Two more runs use up the remaining six.
  for (int i = 0; i < 2; ++i) {
    run = world.cli.Run(args({}));
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  }
  run = world.cli.Run(args({}));
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_THAT(run.err, HasSubstr("has 0 serial(s) left, fewer than the 3 bridge(s)"));
  EXPECT_THAT(run.err, HasSubstr("nothing was written"));
  // Three successful runs of three. Neither refusal added a row, so the check comes before any
  // allocation.
  EXPECT_EQ(Trail().size(), 9u);
}

// The serials come from a file instead of a pattern. East and West name the same file in turn and
// must share one list with a single position in it.
TEST_P(ProgramTest, ACustomersListIsUsedOnceInItsOrderAcrossStations) {
  const std::string templ = WriteTemplate(folder_.Path() + "/board.hex");
  World east(folder_.Path() + "/e", 2, 100), west(folder_.Path() + "/w", 2, 100);
  ASSERT_TRUE(east.started && west.started);
  const std::string list = folder_.Path() + "/acme.txt";
  // Holds five serials. The comment line, the empty line and the remark after AC9003 must not be
  // taken for serials or become part of one.
  test::WriteFile(list, "# ACME lot 7\nAC9001\nAC9002\n\nAC9003  # spare\nAC9004\nAC9005\n");
  const auto args = [&](const std::string& station, const std::string& file) {
    return std::vector<std::string>{"program", "--template", templ,       "--serials", file,
                                    "--db",    url_,         "--station", station,     "--all"};
  };
  StationRun run = east.cli.Run(args("east", list));
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  // East has used AC9001 and AC9002, so West goes on with AC9003. Importing the list a second time
  // would either start over or be refused for issued serials.
  run = west.cli.Run(args("west", list));  // the same list again: imported once
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  std::vector<std::string> serials;
  for (const Attempt& a : Trail()) serials.push_back(a.serial);
  // Sorted because the two bridges of a run may get their serials in either order.
  std::sort(serials.begin(), serials.end());
  EXPECT_EQ(serials, (std::vector<std::string>{"AC9001", "AC9002", "AC9003", "AC9004"}));
  for (const auto& [instance, serial] : west.RunningSerials())
    EXPECT_THAT(serial, ::testing::AnyOf("AC9003", "AC9004")) << instance;

  // One serial left for two bridges, a duplicate, an issued serial, and a pattern beside a list
  // are refused.
  run = east.cli.Run(args("east", list));
  EXPECT_EQ(run.exitCode, 1);
  // Four of five are used. The station refuses as a whole rather than programming one of its two
  // bridges.
  EXPECT_THAT(run.err, HasSubstr("has 1 of its 5 serial(s) left, fewer than the 2 bridge(s)"));
  const std::string twice = folder_.Path() + "/twice.txt";
  test::WriteFile(twice, "AC8001\nAC8002\nAC8001\n");
  run = east.cli.Run(args("east", twice));
  // A duplicate is found in the file alone and counts as a usage error, exit code 2. The issued
  // serial below is known only to the database and gives 1.
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_THAT(run.err, HasSubstr("line 3: serial number \"AC8001\" stands on line 1"));
  const std::string issued = folder_.Path() + "/issued.txt";
  // One issued serial refuses the whole list, although AC7001 in front of it is new.
  test::WriteFile(issued, "AC7001\nAC9002\n");
  run = east.cli.Run(args("east", issued));
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_THAT(run.err, HasSubstr("its serial AC9002 was issued already"));
  run = east.cli.Run(With(args("east", list), {"--serial-pattern", kPattern}));
  EXPECT_EQ(run.exitCode, 2);
  // None of the four refusals took a serial.
  EXPECT_EQ(Trail().size(), 4u);
}

// Each case runs once per database, with DatabaseName giving the suffix of the test's name.
INSTANTIATE_TEST_SUITE_P(Databases, ProgramTest,
                         ::testing::Values(test::Database::Sqlite, test::Database::Postgres),
                         test::DatabaseName);

// One world of two bridges per test, and a trail that is an SQLite file. folder_ has to stay
// declared before world_, whose initializer uses its path; members are destroyed in reverse order,
// so the folder also outlives the emulator working in it.
class ProgramCommandTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running against an emulator that did not
  // start.
  void SetUp() override { ASSERT_TRUE(world_.started); }
  // The path alone; no file exists there until a station or a test opens a store on it.
  std::string Db() const { return folder_.Path() + "/trail.sqlite"; }

  test::TempDir folder_;
  World world_{folder_.Path() + "/w", 2, 100};
};

// Each case must be turned down before the station opens the trail or a chip, which the missing
// database file and the unchanged dump show at the end.
TEST_F(ProgramCommandTest, RefusedPatternOrTemplateTouchesNothing) {
  const std::string good = WriteTemplate(folder_.Path() + "/good.hex");
  const std::string comma = WriteTemplate(folder_.Path() + "/comma.hex", u"TORV, Inc");
  const std::string before = world_.emulator.Ctl({"dump", "0"}).out;
  // The first two patterns make serials of 16 characters, 2 + 8 + 6 and 2 + 6 + 8, where kPattern
  // makes 14. The last row pairs the good pattern with a template whose manufacturer contains a
  // comma, so it is the template check that refuses, with an exit code of its own.
  const struct {
    const char* pattern;
    const std::string* templ;
    int exitCode;
    const char* why;
  } cases[] = {
      {"KL{YYYYMMDD}{SEQ:06}", &good, 2, "16 characters"},
      {"KL{YYMMDD}{SEQ:08}", &good, 2, "16 characters"},
      {"KL-{SEQ:06}", &good, 2, "the character '-' is refused"},
      {"KL_{SEQ:06}", &good, 2, "the character '_' is refused"},
      {"KL{YYMMDD}", &good, 2, "no counter"},
      {kPattern, &comma, 4, "refused by the check for setting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    const StationRun run = world_.cli.Run(
        {"program", "--template", *c.templ, "--serial-pattern", c.pattern, "--db", Db(), "--all"});
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_THAT(run.err, HasSubstr(c.why));
    EXPECT_THAT(run.err, HasSubstr("nothing was written"));
  }
  EXPECT_FALSE(std::filesystem::exists(Db())) << "no serial was taken";
  EXPECT_EQ(world_.emulator.Ctl({"dump", "0"}).out, before);
}

// --index counts from 0, so 1 selects instance 1002. The second half holds slot 0 open and expects
// --all to program the other bridge and report the held one.
TEST_F(ProgramCommandTest, SelectorProgramsOneBridgeAndAHeldBridgeIsNotStarted) {
  const std::string templ = WriteTemplate(folder_.Path() + "/board.hex");
  StationRun run = world_.cli.Run(
      {"program", "--template", templ, "--serial-pattern", kPattern, "--db", Db(), "--index", "1"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("#1 KL801 i1002"));
  EXPECT_THAT(run.out, Not(HasSubstr("i1001")));
  // This store stays open to the end and is queried again after another station process has
  // written to the same file.
  std::unique_ptr<AuditStore> store;
  std::string error;
  std::vector<Attempt> trail;
  ASSERT_TRUE(OpenAuditStore(Db(), store, error) && store->Query({}, trail, error)) << error;
  ASSERT_EQ(trail.size(), 1u);
  EXPECT_EQ(trail[0].deviceInstance, 1002u);
  EXPECT_EQ(world_.RunningSerials().at(1002), trail[0].serial);

  run = world_.cli.Run({"program", "--template", templ, "--serial-pattern", kPattern, "--db", Db(),
                        "--all", "--index", "1"});
  EXPECT_EQ(run.exitCode, 2) << "--all and a selector exclude each other";

  // Slot 0 now counts as open in another program. The run ends with 1 although its other bridge is
  // programmed.
  ASSERT_EQ(world_.emulator.Ctl({"hold", "0"}).exitCode, 0);
  run = world_.cli.Run(ProgramArgs(templ, Db(), "line"));
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("not started"));
  EXPECT_THAT(run.out, HasSubstr("open in another program"));
  ASSERT_TRUE(store->Query({}, trail, error)) << error;
  // One row from the --index run and one from the free bridge in this run. Query replaces the
  // contents of `trail`, so the first row is not counted twice.
  EXPECT_EQ(trail.size(), 2u) << "the held bridge took no serial";
}

// Two stations program the same two bridges one after the other, which gives four rows, north's
// before south's.
TEST_F(ProgramCommandTest, AuditFiltersAndPrintsJson) {
  const std::string templ = WriteTemplate(folder_.Path() + "/board.hex");
  for (const char* station : {"north", "south"}) {
    const StationRun run = world_.cli.Run(ProgramArgs(templ, Db(), station));
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  }
  StationRun run = world_.cli.Run({"audit", "--db", Db(), "--station", "north"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("2 attempt(s): 2 verified\n"));
  EXPECT_THAT(run.out, Not(HasSubstr("south")));

  run = world_.cli.Run({"audit", "--db", Db(), "--json"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const auto all = nlohmann::json::parse(run.out)["attempts"];
  // Rows come oldest first, so all[3] is the last attempt of south.
  ASSERT_EQ(all.size(), 4u);
  const std::string serial = all[3]["serial"];
  EXPECT_EQ(all[3]["station"], "south");
  EXPECT_EQ(all[3]["result"], "verified");
  EXPECT_EQ(all[3]["before"].get<std::string>().size(), 304u);

  run = world_.cli.Run({"audit", "--db", Db(), "--serial", serial, "--json"});
  const auto one = nlohmann::json::parse(run.out)["attempts"];
  ASSERT_EQ(one.size(), 1u);
  // A serial belongs to one attempt, so the filter returns the very row it was taken from.
  EXPECT_EQ(one[0]["id"], all[3]["id"]);

  // The time the trail prints, to the millisecond, finds that attempt and the later ones.
  run = world_.cli.Run({"audit", "--db", Db(), "--since", all[3]["started"], "--json"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const auto since = nlohmann::json::parse(run.out)["attempts"];
  ASSERT_GE(since.size(), 1u);
  // --since includes its own instant. South's other bridge is found as well if it started in the
  // same millisecond, hence one or two rows.
  EXPECT_LE(since.size(), 2u) << "only the last station's attempts";
  EXPECT_EQ(since.back()["id"], all[3]["id"]);
  run = world_.cli.Run({"audit", "--db", Db(), "--since", "2999-01-01"});
  EXPECT_THAT(run.out, HasSubstr("0 attempt(s)\n"));
  // A mistyped path is refused, and no folder or file is made for it.
  const std::string typo = folder_.Path() + "/typo/trail.sqlite";
  run = world_.cli.Run({"audit", "--db", typo});
  EXPECT_EQ(run.exitCode, 1) << run.out;
  EXPECT_THAT(run.err, HasSubstr("audit creates no database"));
  // Checks the folder rather than the file, so a parent folder made on the way would be noticed
  // too.
  EXPECT_FALSE(std::filesystem::exists(folder_.Path() + "/typo"));
  run = world_.cli.Run({"audit", "--db", Db(), "--since", "yesterday"});
  // A time that cannot be read is a usage error, 2, while the missing database above gives 1.
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_THAT(run.err, HasSubstr("--since yesterday"));
}

// Splits RFC 4180 text into records of fields (quoted fields may hold commas, quotes, breaks).
std::vector<std::vector<std::string>> ParseCsv(const std::string& text) {
  // Starts with one record of one empty field, so back().back() is valid from the first character
  // on.
  std::vector<std::vector<std::string>> records(1, std::vector<std::string>(1));
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      // The doubled quote has to be tested before the single one, or the first of the pair would
      // close the field. For example, "a""b",c gives the two fields a"b and c.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        records.back().back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        records.back().back() += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      records.back().emplace_back();
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      ++i;
      // A line break opens a record only if text follows. The break at the end of the file
      // therefore adds no empty record, and a header with four rows counts as five.
      if (i + 1 < text.size()) records.emplace_back(1);
    } else {
      // Outside quotes a lone carriage return or line feed is kept as data; only the pair ends a
      // record.
      records.back().back() += c;
    }
  }
  return records;
}

// One station with a name a spreadsheet would run as a formula, one with a failed verification:
// the CSV holds every attempt as the JSON does, the filters narrow it, and the yield adds up.
TEST_F(ProgramCommandTest, AuditExportsCsvFiltersAndTheYield) {
  const std::string templ = WriteTemplate(folder_.Path() + "/board.hex");
  // This station name needs every kind of CSV care at once: a leading equals sign, a comma and
  // quotes.
  StationRun run = world_.cli.Run(ProgramArgs(templ, Db(), "=1+1,\"x\""));
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  // Set after the first run, so the fault hits only south: its slot 0 fails verification, and the
  // run ends with 3.
  ASSERT_EQ(world_.emulator.Ctl({"mangle-write", "0", "1"}).exitCode, 0);
  run = world_.cli.Run(ProgramArgs(templ, Db(), "south"));
  ASSERT_EQ(run.exitCode, 3) << run.out << run.err;
  run = world_.cli.Run({"audit", "--db", Db(), "--json"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // The stations ran one after the other; one station's bridges may start in the same
  // millisecond.
  const auto all = nlohmann::ordered_json::parse(run.out)["attempts"];
  ASSERT_EQ(all.size(), 4u);

  run = world_.cli.Run({"audit", "--db", Db(), "--csv"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // The apostrophe goes in front of the equals sign so that a spreadsheet takes the field as text,
  // and each inner quote is doubled.
  EXPECT_THAT(run.out, HasSubstr("\"'=1+1,\"\"x\"\"\","));
  const auto csv = ParseCsv(run.out);
  ASSERT_EQ(csv.size(), 5u) << run.out;
  ASSERT_EQ(csv[0].size(), all[0].size());
  std::size_t column = 0;
  // Works by position because ordered_json keeps the keys as they were printed; plain
  // nlohmann::json would sort them and no longer match the columns.
  for (const auto& [key, value] : all[0].items()) EXPECT_EQ(csv[0][column++], key);
  for (std::size_t row = 0; row < all.size(); ++row) {
    column = 0;
    for (const auto& [key, value] : all[row].items()) {
      // dump() would put quotes around a string, so strings are taken as they are and other values
      // in their JSON spelling.
      const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
      const std::string& field = csv[row + 1][column++];
      // text[0] is defined for an empty string as well: it is the terminating zero, which differs
      // from '='.
      EXPECT_EQ(field, text[0] == '=' ? "'" + text : text) << key;
    }
  }

  // The four attempts are three verified and one mismatch on instance 1001, so both attempts of
  // 1002 pass. all[2] is the first of south: --until leaves its own instant out and --since takes
  // it in, so the same time splits the rows into two and two.
  const struct {
    std::vector<std::string> filter;
    std::size_t rows;
  } filters[] = {
      {{"--result", "verified"}, 3},
      {{"--result", "verification mismatch"}, 1},
      {{"--instance", "1002"}, 2},
      {{"--instance", "1002", "--result", "verified"}, 2},
      {{"--until", all[2]["started"]}, 2},
      {{"--since", all[2]["started"]}, 2},
      {{"--since", all[0]["started"], "--until", all[2]["started"]}, 2},
  };
  // Uses the same trail for each filter, as audit adds no rows.
  for (const auto& f : filters) {
    std::vector<std::string> args{"audit", "--db", Db(), "--json"};
    args.insert(args.end(), f.filter.begin(), f.filter.end());
    run = world_.cli.Run(args);
    ASSERT_EQ(run.exitCode, 0) << f.filter[0] << " " << run.err;
    EXPECT_EQ(nlohmann::json::parse(run.out)["attempts"].size(), f.rows)
        << f.filter[0] << " " << f.filter[1];
  }
  // All of these are mistakes in the arguments and end with 2. The messages are matched in part,
  // enough to tell which option was at fault.
  const struct {
    std::vector<std::string> args;
    const char* message;
  } refused[] = {
      {{"--result", "passed"}, "\"verified\", \"write failed\""},
      {{"--until", "soon"}, "--until soon: not a UTC time"},
      {{"--since", "2026-12-19", "--until", "2026-12-18"}, "is not after --since"},
      {{"--instance", "x"}, "--instance"},
      {{"--csv", "--json"}, "--json, --csv: give only one of them"},
      {{"--summary", "--station", "south"}, "--station, --summary: give only one of them"},
  };
  for (const auto& r : refused) {
    std::vector<std::string> args{"audit", "--db", Db()};
    args.insert(args.end(), r.args.begin(), r.args.end());
    run = world_.cli.Run(args);
    EXPECT_EQ(run.exitCode, 2) << r.args[0];
    EXPECT_THAT(run.err, HasSubstr(r.message)) << r.args[0];
  }
  // The value has a comma in it, so the list of known results has to quote each name to be
  // readable.
  run = world_.cli.Run({"audit", "--db", Db(), "--result", "passed"});
  EXPECT_THAT(run.err, HasSubstr("\"written, not verified\"")) << "every known result is listed";

  // Station "south": bridge 0 failed on its only attempt, bridge 1 passed.
  run = world_.cli.Run({"audit", "--db", Db(), "--summary", "--json"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const auto summary = nlohmann::json::parse(run.out);
  ASSERT_EQ(summary["stations"].size(), 2u);
  // South is second both by time and by name, since '=' sorts before 's'.
  const auto& south = summary["stations"][1];
  EXPECT_EQ(south["station"], "south");
  EXPECT_EQ(south["verified"], 1);
  EXPECT_EQ(south["failed"], nlohmann::json({{"verification mismatch", 1}}));
  EXPECT_EQ(south["boards"], 2);
  EXPECT_EQ(south["firstPassYield"], 0.5);
  EXPECT_EQ(summary["total"]["attempts"], 4);
  // The world has two bridges, yet the total is four boards: a bridge programmed by two stations
  // counts once for each.
  EXPECT_EQ(summary["total"]["boards"], 4);
  // Both boards of the first station and one of south's: 3 of 4, which the text form below prints
  // as 75.0%.
  EXPECT_EQ(summary["total"]["firstPassBoards"], 3);
  // The rate depends on how fast the machine is, so only its sign can be checked.
  EXPECT_GT(summary["total"]["boardsPerHour"].get<double>(), 0.0);
  run = world_.cli.Run({"audit", "--db", Db(), "--summary"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("1 verification mismatch"));
  EXPECT_THAT(run.out, HasSubstr("75.0%"));
  EXPECT_EQ(run.out.back(), '\n');
}

// A program of the system's PATH, or "" when it has none of that name.
std::string SystemTool(const std::string& name) {
  // Falls back to the two usual folders when PATH is not set.
  const char* path = std::getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    const std::string candidate = folder + "/" + name;
    // An empty entry in PATH stands for the current folder; it is skipped here.
    if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// A label is made only for a verified serial; drawn as a picture, its QR code reads back as the
// serial. The file goes where `read -o` would put it, by the same rules.
TEST_F(ProgramCommandTest, ALabelOfAVerifiedBoardDecodesToItsSerial) {
  const std::string rsvg = SystemTool("rsvg-convert"), zbar = SystemTool("zbarimg");
  // The test checks the picture with other programs' eyes, so without both tools it is reported as
  // skipped rather than passed or failed.
  if (rsvg.empty() || zbar.empty())
    GTEST_SKIP() << "rsvg-convert or zbarimg is not installed (apt-get install librsvg2-bin "
                    "zbar-tools)";
  const std::string templ = WriteTemplate(folder_.Path() + "/board.hex");
  // Makes one of the two bridges fail verification, so the run leaves one serial that may have a
  // label and one that may not.
  ASSERT_EQ(world_.emulator.Ctl({"mangle-write", "0", "1"}).exitCode, 0);
  StationRun run = world_.cli.Run(ProgramArgs(templ, Db(), "line"));
  ASSERT_EQ(run.exitCode, 3) << run.out << run.err;
  // The lambda lets the result be const and closes the store before the label command opens the
  // file. Inside it EXPECT is needed, because ASSERT returns without a value.
  const std::vector<Attempt> trail = [&] {
    std::unique_ptr<AuditStore> store;
    std::string error;
    std::vector<Attempt> rows;
    EXPECT_TRUE(OpenAuditStore(Db(), store, error) && store->Query({}, rows, error)) << error;
    return rows;
  }();
  ASSERT_EQ(trail.size(), 2u);
  // Which bridge comes first in the trail is not fixed, so the rows are told apart by result. If
  // both had the same result, one of the two assertions below would stop the test.
  const Attempt& failed = trail[0].result == AttemptResult::Verified ? trail[1] : trail[0];
  const Attempt& verified = trail[0].result == AttemptResult::Verified ? trail[0] : trail[1];
  ASSERT_EQ(verified.result, AttemptResult::Verified);
  ASSERT_NE(failed.result, AttemptResult::Verified);

  const std::string svg = folder_.Path() + "/label.svg";
  run = world_.cli.Run({"label", "--db", Db(), "--serial", verified.serial, "-o", svg});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::string png = folder_.Path() + "/label.png";
  const test::CommandResult drawn =
      test::RunProgram({rsvg, "-d", "300", "-p", "300", "-o", png, svg});
  ASSERT_EQ(drawn.exitCode, 0) << drawn.err;
  // --raw prints the decoded data without the name of the code type, so the output is the serial
  // and a line break.
  const test::CommandResult decoded = test::RunProgram({zbar, "--raw", "-q", png});
  ASSERT_EQ(decoded.exitCode, 0) << decoded.err;
  EXPECT_EQ(decoded.out, verified.serial + "\n");

  // A FIFO is no regular file. Opening one for writing waits for a reader, so the command has to
  // refuse it before the open or this test would hang.
  const std::string fifo = folder_.Path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Kept to show that the refusals leave the file alone and that a second label of the same serial
  // has the same bytes.
  const std::string original = test::ReadFile(svg);
  const struct {
    std::vector<std::string> args;
    int exitCode;
    std::string message;
  } refused[] = {
      {{"--serial", failed.serial, "-o", folder_.Path() + "/bad.svg"},
       1,
       "is recorded as \"" + std::string(ResultText(failed.result)) + "\""},
      {{"--serial", "KL000000000000", "-o", folder_.Path() + "/bad.svg"},
       1,
       "holds no attempt with serial KL000000000000"},
      {{"--serial", verified.serial, "-o", svg}, 1, "exists already; give --force"},
      {{"--serial", verified.serial, "-o", fifo, "--force"}, 1, "is not replaced"},
      {{"-o", folder_.Path() + "/bad.svg"}, 2, "--serial"},
      {{"--serial", verified.serial, "--json"}, 2, "--json needs -o FILE"},
  };
  // Refusals that depend on the trail or on the target file give 1, those about the arguments
  // alone give 2.
  for (const auto& r : refused) {
    std::vector<std::string> args{"label", "--db", Db()};
    args.insert(args.end(), r.args.begin(), r.args.end());
    run = world_.cli.Run(args);
    EXPECT_EQ(run.exitCode, r.exitCode) << r.message;
    EXPECT_THAT(run.err, HasSubstr(r.message));
  }
  // Three of the cases above name this file, and none may leave it behind.
  EXPECT_FALSE(std::filesystem::exists(folder_.Path() + "/bad.svg"));
  EXPECT_EQ(test::ReadFile(svg), original);
  // --force replaces the file as a whole, and a symbolic link there is replaced, not followed.
  const std::string target = folder_.Path() + "/target", link = folder_.Path() + "/link.svg";
  test::WriteFile(target, "keep");
  std::filesystem::create_symlink(target, link);
  run = world_.cli.Run({"label", "--db", Db(), "--serial", verified.serial, "-o", link, "--force"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // Writing through the link would have changed this file.
  EXPECT_EQ(test::ReadFile(target), "keep");
  EXPECT_EQ(test::ReadFile(link), original);
  // Reading the link's path gives the label in either case; this check shows that a regular file
  // has taken the link's place.
  EXPECT_FALSE(std::filesystem::is_symlink(link));
}

// An order's verified boards get a label each, in a folder; audit narrows to the order and gives
// its yield. The trail is written through the store, as stations of that order would.
TEST_F(ProgramCommandTest, AnOrderGetsALabelPerVerifiedBoardAndItsOwnYield) {
  {
    // The block ends the store's life before the commands below open the same file.
    std::unique_ptr<AuditStore> store;
    std::string error;
    ASSERT_TRUE(OpenAuditStore(Db(), store, error)) << error;
    SerialPattern pattern;
    ASSERT_TRUE(SerialPattern::Parse("OR{SEQ:04}", pattern, error)) << error;
    // The second name contains characters that are special in XML, which the label has to escape.
    for (const char* name : {"A-1", "B&<2>"}) {
      Order recorded;
      ASSERT_TRUE(
          store->BeginOrder({name, std::nullopt, std::string(64, 'a'), ""}, recorded, error))
          << error;
    }
    // Allocated in this order from a new counter, the five attempts get OR0001 to OR0005. Instance
    // 2 fails with OR0002 and passes with OR0003, so order A-1 has three attempts but two boards;
    // OR0004 belongs to the other order and OR0005 to none.
    const struct {
      const char* order;
      std::uint32_t instance;
      AttemptResult result;
    } attempts[] = {
        {"A-1", 1, AttemptResult::Verified}, {"A-1", 2, AttemptResult::WriteFailed},
        {"A-1", 2, AttemptResult::Verified}, {"B&<2>", 3, AttemptResult::Verified},
        {"", 4, AttemptResult::Verified},
    };
    for (const auto& a : attempts) {
      AttemptStart start{"line", a.instance, "KL801", std::string(304, '0'), Clock::now()};
      start.order = a.order;
      Allocation out;
      // Allocate issues the serial and opens the attempt, and Finish closes it under the id just
      // returned, so the two go in pairs.
      ASSERT_TRUE(store->Allocate(pattern, start, out, error)) << error;
      ASSERT_TRUE(store->Finish(out.attemptId, a.result, "", "", Clock::now(), error)) << error;
    }
  }
  StationRun run = world_.cli.Run({"audit", "--db", Db(), "--order", "A-1", "--json"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const auto rows = nlohmann::json::parse(run.out)["attempts"];
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["order"], "A-1");
  EXPECT_EQ(rows[0]["serial"], "OR0001");
  run = world_.cli.Run({"audit", "--db", Db(), "--order", "", "--json"});
  // An empty --order selects the attempts without an order. Taken as no filter it would return all
  // five.
  EXPECT_EQ(nlohmann::json::parse(run.out)["attempts"].size(), 1u) << "the attempts of no order";

  run = world_.cli.Run({"audit", "--db", Db(), "--summary", "--order", "A-1", "--json"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const auto yield = nlohmann::json::parse(run.out);
  ASSERT_EQ(yield["orders"].size(), 1u);
  EXPECT_EQ(yield["orders"][0]["order"], "A-1");
  EXPECT_EQ(yield["total"]["boards"], 2);
  // Instance 1 passed at once, instance 2 on its second attempt: 1 of 2 boards.
  EXPECT_EQ(yield["total"]["firstPassYield"], 0.5);
  // Counts attempts, not boards, so the failure stays listed although the board passed later.
  EXPECT_EQ(yield["total"]["failed"], nlohmann::json({{"write failed", 1}}));
  run = world_.cli.Run({"audit", "--db", Db(), "--summary"});
  EXPECT_THAT(run.out, HasSubstr("(no order)"));
  EXPECT_THAT(run.out, HasSubstr("B&<2>"));

  const std::string labels = folder_.Path() + "/labels";
  // With --order, -o names a folder, which the command makes here as it does not exist yet.
  run = world_.cli.Run({"label", "--db", Db(), "--order", "A-1", "-o", labels, "--json"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const auto written = nlohmann::json::parse(run.out);
  ASSERT_EQ(written["labels"].size(), 2u);
  // The second label is OR0003, because OR0002 went to the failed write. The file is named after
  // the serial.
  EXPECT_EQ(written["labels"][1]["file"], labels + "/OR0003.svg");
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(labels))
    files.push_back(entry.path().filename().string());
  // A directory iterator gives its entries in no particular order.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"OR0001.svg", "OR0003.svg"}));
  EXPECT_THAT(test::ReadFile(labels + "/OR0003.svg"), HasSubstr(">Order A-1</text>"));
  // Again: the labels there are kept and each refusal said; with --force they are replaced.
  run = world_.cli.Run({"label", "--db", Db(), "--order", "A-1", "-o", labels});
  // Both labels exist from the run before, so none is written and the refusals make the exit code
  // 1.
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_THAT(run.err, HasSubstr("OR0001.svg: exists already; give --force"));
  EXPECT_THAT(run.out, HasSubstr("0 label(s) written to " + labels + ", 2 refused"));
  run = world_.cli.Run({"label", "--db", Db(), "--order", "A-1", "-o", labels, "--force"});
  EXPECT_EQ(run.exitCode, 0) << run.err;

  // Goes into the same folder without --force: serials are unique across orders, so the file names
  // do not meet.
  run = world_.cli.Run({"label", "--db", Db(), "--order", "B&<2>", "-o", labels});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_THAT(test::ReadFile(labels + "/OR0004.svg"), HasSubstr(">Order B&amp;&lt;2&gt;</text>"));
  // Db() in the third case is an existing regular file, which cannot serve as the folder for the
  // labels.
  const struct {
    std::vector<std::string> args;
    int exitCode;
    const char* message;
  } refused[] = {
      {{"--order", "A-1"}, 2, "name their folder with -o"},
      {{"--order", "no such", "-o", labels}, 1, "no verified board of order no such"},
      {{"--order", "A-1", "-o", Db()}, 1, "is not a folder"},
      {{"--order", "A-1", "--serial", "OR0001"}, 2, "give only one of them"},
  };
  for (const auto& r : refused) {
    std::vector<std::string> args{"label", "--db", Db()};
    args.insert(args.end(), r.args.begin(), r.args.end());
    run = world_.cli.Run(args);
    EXPECT_EQ(run.exitCode, r.exitCode) << r.message;
    EXPECT_THAT(run.err, HasSubstr(r.message));
  }
}

}  // namespace
}  // namespace kl80x::production
