// SPDX-License-Identifier: MIT
// A station's behaviour around its run, end to end: kl80x-cli station processes against emulator
// processes on both databases. A signal stops the station with every attempt closed; the live
// status off and on a terminal; a dry run that changes nothing.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include "database_fixture.h"
#include "kl80x/production/audit_store.h"
#include "kl80x/production/station.h"
#include "kl80x/test/spawn.h"
#include "kl80x/test/wait.h"
#include "station_world.h"

namespace kl80x::production {
namespace {

using test::StationRun;
using test::StationWorld;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kPattern = "KL{YYMMDD}{SEQ:06}";

std::vector<std::string> ProgramArgs(const std::string& templ, const std::string& db,
                                     const std::string& station) {
  return {"program",   "--template", templ,  "--serial-pattern", kPattern, "--db", db,
          "--station", station,      "--all"};
}

// `whileStarting`: the station may not have made the trail yet, which then counts as empty.
std::vector<Attempt> TrailOf(const std::string& url, bool whileStarting = false) {
  std::unique_ptr<AuditStore> store;
  std::string error;
  std::vector<Attempt> rows;
  if (!OpenAuditStore(url, {.readOnly = true}, store, error) || !store->Query({}, rows, error)) {
    if (!whileStarting) ADD_FAILURE() << error;
    rows.clear();
  }
  return rows;
}

class StationSignalTest : public test::DatabaseTest {};

// Bridges 0 to 2 have their serials and are being written when SIGTERM comes; bridge 3, whose
// replies are slow, is still being read. The three are seen through and closed, bridge 3 takes
// no serial, and the summary says so.
TEST_P(StationSignalTest, ASignalFinishesEachAttemptBegunAndPrintsTheSummary) {
  const std::string templ = test::WriteBoardTemplate(folder_.Path() + "/board.hex");
  StationWorld world(folder_.Path() + "/w", 4, 1500);
  ASSERT_TRUE(world.started);
  ASSERT_EQ(world.emulator.Ctl({"delay", "3", "800"}).exitCode, 0);
  ASSERT_TRUE(world.cli.Start(ProgramArgs(templ, url_, "line")));
  ASSERT_TRUE(
      test::WaitUntil([&] { return TrailOf(url_, true).size() == 3; }, std::chrono::seconds(60)));
  ASSERT_TRUE(world.cli.Signal(SIGTERM));
  const StationRun run = world.cli.Finish();
  ASSERT_EQ(world.emulator.Ctl({"delay", "3", "0"}).exitCode, 0);

  EXPECT_EQ(run.exitCode, 130) << run.out << run.err;
  EXPECT_THAT(run.err, HasSubstr("stopped by SIGINT or SIGTERM"));
  EXPECT_THAT(run.out, HasSubstr("BRIDGE"));
  EXPECT_THAT(run.out, ::testing::ContainsRegex("#3 KL801 i1004  - +not started\n"));
  EXPECT_THAT(run.out, HasSubstr(std::string(kStoppedText)));
  const std::vector<Attempt> trail = TrailOf(url_);
  ASSERT_EQ(trail.size(), 3u) << "no serial taken after the signal";
  const auto running = world.RunningSerials();
  for (const Attempt& a : trail) {
    EXPECT_EQ(a.result, AttemptResult::Verified) << a.serial << ": " << a.error;
    EXPECT_EQ(running.at(a.deviceInstance), a.serial);
    EXPECT_THAT(run.out, HasSubstr(a.serial + "  verified"));
  }
}

// A dry run after a real one: it names the serial the next run gives, and neither the trail nor
// any chip changes.
TEST_P(StationSignalTest, ADryRunWritesNothingAndTakesNoSerial) {
  const std::string templ = test::WriteBoardTemplate(folder_.Path() + "/board.hex");
  StationWorld world(folder_.Path() + "/w", 2, 100);
  ASSERT_TRUE(world.started);
  StationRun run = world.cli.Run(ProgramArgs(templ, url_, "line"));
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  const std::vector<Attempt> before = TrailOf(url_);
  const std::string chips = world.Dumps(2);

  auto dry = ProgramArgs(templ, url_, "line");
  dry.push_back("--dry-run");
  run = world.cli.Run(dry);
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("reachable, holds the trail"));
  EXPECT_THAT(run.out, HasSubstr("a run would program 2 of 2 bridge(s)"));
  for (const Attempt& a : before)  // what each chip holds now
    EXPECT_THAT(run.out, HasSubstr("holds serial \"" + a.serial + "\""));
  const std::string next = run.out.substr(run.out.find("would get ") + 10, 14);

  const std::vector<Attempt> after = TrailOf(url_);
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].serial, before[i].serial);
    EXPECT_EQ(after[i].finishedUtc, before[i].finishedUtc);
  }
  EXPECT_EQ(world.Dumps(2), chips);
  // What it said the next serial is, the next run gives.
  run = world.cli.Run(ProgramArgs(templ, url_, "line"));
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(TrailOf(url_).at(before.size()).serial, next);
}

INSTANTIATE_TEST_SUITE_P(Databases, StationSignalTest,
                         ::testing::Values(test::Database::Sqlite, test::Database::Postgres),
                         test::DatabaseName);

class StationCommandTest : public ::testing::Test {
 protected:
  std::string Db() const { return folder_.Path() + "/trail.sqlite"; }
  test::TempDir folder_;
  std::string templ_ = test::WriteBoardTemplate(folder_.Path() + "/board.hex");
};

TEST_F(StationCommandTest, ADryRunMakesNoDatabaseAndSaysWhatCannotBeDone) {
  StationWorld world(folder_.Path() + "/w", 2, 100);
  ASSERT_TRUE(world.started);
  const std::string chips = world.Dumps(2);
  auto dry = ProgramArgs(templ_, Db(), "line");
  dry.push_back("--dry-run");
  StationRun run = world.cli.Run(dry);
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("does not exist yet; a run would create it"));
  EXPECT_THAT(run.out, HasSubstr("would get KL"));
  EXPECT_FALSE(std::filesystem::exists(Db()));

  ASSERT_EQ(world.emulator.Ctl({"hold", "1"}).exitCode, 0);
  run = world.cli.Run(dry);
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("i1002"));
  EXPECT_THAT(run.out, HasSubstr("open in another program; a run would not start it"));
  EXPECT_THAT(run.out, HasSubstr("1 of 2 would get a serial"));
  EXPECT_FALSE(std::filesystem::exists(Db()));
  EXPECT_EQ(world.Dumps(2), chips);
}

// A second interrupt does not wait for the slow restarts: the station ends at once, by the
// signal, and its open attempts are closed by its next start.
TEST_F(StationCommandTest, ASecondInterruptEndsTheStationAtOnce) {
  StationWorld world(folder_.Path() + "/w", 2, 20000);
  ASSERT_TRUE(world.started);
  auto args = ProgramArgs(templ_, Db(), "line");
  args.insert(args.end(), {"--restart-timeout", "60000"});
  ASSERT_TRUE(world.cli.Start(args));
  ASSERT_TRUE(
      test::WaitUntil([&] { return TrailOf(Db(), true).size() == 2; }, std::chrono::seconds(60)));
  ASSERT_TRUE(world.cli.Signal(SIGINT));
  // Two signals sent at once may arrive as one; the second comes once the first is taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(world.cli.Signal(SIGINT));
  const StationRun run = world.cli.Finish();
  EXPECT_EQ(run.exitCode, -1) << "ended by the signal, not after the restarts: " << run.out
                              << run.err;
  for (const Attempt& a : TrailOf(Db())) EXPECT_EQ(a.result, AttemptResult::Started);
}

// Off a terminal every phase of every bridge is one line, in order; the result is the last.
TEST_F(StationCommandTest, OffATerminalEachPhaseIsAPlainLine) {
  StationWorld world(folder_.Path() + "/w", 2, 100);
  ASSERT_TRUE(world.started);
  const StationRun run = world.cli.Run(ProgramArgs(templ_, Db(), "line"));
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_THAT(run.err, Not(HasSubstr("\x1b[")));
  for (const Attempt& a : TrailOf(Db())) {
    const std::string label = "#" + std::to_string(a.deviceInstance - 1001) + " KL801 i" +
                              std::to_string(a.deviceInstance);
    std::size_t at = run.err.find("kl80x-cli: " + label + " - read\n");
    ASSERT_NE(at, std::string::npos) << run.err;
    for (const char* phase : {"backup", "write", "restart", "verify", "verified"}) {
      SCOPED_TRACE(phase);
      const std::size_t next =
          run.err.find("kl80x-cli: " + label + " " + a.serial + " " + phase + "\n");
      ASSERT_NE(next, std::string::npos) << run.err;
      EXPECT_GT(next, at) << "in order";
      at = next;
    }
  }
}

// On a terminal (a pseudo-terminal here) the rows are redrawn in place and end with each result.
TEST_F(StationCommandTest, OnATerminalTheRowsAreRedrawnInPlace) {
  StationWorld world(folder_.Path() + "/w", 2, 300);
  ASSERT_TRUE(world.started);
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  const int out =
      ::open((folder_.Path() + "/out.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  std::vector<std::string> argv{test::CliPath()};
  for (const std::string& a : ProgramArgs(templ_, Db(), "line")) argv.push_back(a);
  const pid_t pid =
      test::Spawn(argv,
                  {"ZEBL_DEVICE_DIR=" + world.emulator.DeviceDir(),
                   "XDG_STATE_HOME=" + folder_.Path(), "XDG_DATA_HOME=" + folder_.Path()},
                  "", -1, out, terminal);
  ::close(terminal);
  ::close(out);
  ASSERT_GT(pid, 0);
  std::string screen;
  char buffer[4096];
  for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;) screen.append(buffer, n);
  ::close(master);
  EXPECT_EQ(test::WaitForExit(pid), 0) << screen;

  EXPECT_THAT(screen, HasSubstr("\x1b[2A")) << "back over the two rows";
  EXPECT_THAT(screen, Not(HasSubstr("kl80x-cli: #0"))) << "no plain lines";
  const std::string last = screen.substr(screen.rfind("\x1b[2A"));
  for (const Attempt& a : TrailOf(Db())) {
    EXPECT_THAT(last, HasSubstr("i" + std::to_string(a.deviceInstance) + "  " + a.serial +
                                "  verified\x1b[K"));
  }
}

}  // namespace
}  // namespace kl80x::production
