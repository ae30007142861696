// SPDX-License-Identifier: MIT
// A station's behaviour around its run, end to end: kl80x-cli station processes against emulator
// processes on both databases. A signal stops the station with every attempt closed; the live
// status off and on a terminal; a dry run that changes nothing.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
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

// A database that holds no trail yet (a new PostgreSQL database, an empty SQLite file) is where
// a run would make one: the dry run says so and goes on, and creates nothing.
TEST_P(StationSignalTest, ADryRunOnADatabaseWithoutATrailSaysARunWouldCreateIt) {
  if (GetParam() == test::Database::Sqlite) {
    std::filesystem::create_directories(std::filesystem::path(url_).parent_path());
    test::WriteFile(url_, "");
  }
  const std::string templ = test::WriteBoardTemplate(folder_.Path() + "/board.hex");
  StationWorld world(folder_.Path() + "/w", 2, 100);
  ASSERT_TRUE(world.started);
  auto dry = ProgramArgs(templ, url_, "line");
  dry.push_back("--dry-run");
  const StationRun run = world.cli.Run(dry);
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("holds no production trail yet; a run would create its tables"));
  EXPECT_THAT(run.out, HasSubstr("a run would program 2 of 2 bridge(s)"));
  EXPECT_THAT(run.out, ::testing::ContainsRegex("the next KL[0-9]{6}000001\n"));
  const std::string tables = GetParam() == test::Database::Sqlite
                                 ? "SELECT count(*) FROM sqlite_master"
                                 : "SELECT count(*) FROM pg_tables WHERE schemaname = 'public'";
  EXPECT_EQ(ScalarRaw(tables), "0");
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

// With an order, the dry run counts the order's boards and names the bridges a run would skip
// as verified for it, all from the trail, and begins nothing.
TEST_F(StationCommandTest, ADryRunOfAnOrderNamesTheBoardsARunWouldSkip) {
  StationWorld world(folder_.Path() + "/w", 3, 100);
  ASSERT_TRUE(world.started);
  ASSERT_EQ(world.emulator.Ctl({"hold", "2"}).exitCode, 0);
  auto args = ProgramArgs(templ_, Db(), "line");
  args.insert(args.end(), {"--order", "PO-1", "--count", "3"});
  StationRun run = world.cli.Run(args);
  ASSERT_EQ(run.exitCode, 1) << "the held bridge was not started: " << run.out << run.err;
  ASSERT_EQ(world.emulator.Ctl({"release", "2"}).exitCode, 0);
  const std::size_t rows = TrailOf(Db()).size();
  ASSERT_EQ(rows, 2u);

  args.push_back("--dry-run");
  run = world.cli.Run(args);
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("order \"PO-1\": 2 verified, 0 open, 1 of its 3 board(s) to go"));
  EXPECT_THAT(run.out, ::testing::ContainsRegex(
                           "i1001 [^\n]*verified for the order already: a run would skip it"));
  EXPECT_THAT(run.out, ::testing::ContainsRegex(
                           "i1002 [^\n]*verified for the order already: a run would skip it"));
  EXPECT_THAT(run.out, ::testing::ContainsRegex("i1003 [^\n]*would get KL"));
  EXPECT_THAT(run.out, HasSubstr("a run would program 1 of 3 bridge(s)"));
  EXPECT_EQ(TrailOf(Db()).size(), rows);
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

// What a station writes to its terminal (a pseudo-terminal of `rows` and `columns`, 0 for a size
// that is not known) through a whole run of the world's bridges.
std::string RunOnTerminal(StationWorld& world, const std::vector<std::string>& args,
                          const std::string& folder, unsigned short rows, unsigned short columns) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) return "no pseudo-terminal";
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  const int terminal = ::grantpt(master) == 0 && ::unlockpt(master) == 0
                           ? ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC)
                           : -1;
  struct winsize size {};
  size.ws_row = rows;
  size.ws_col = columns;
  const int out = ::open((folder + "/out.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  std::vector<std::string> argv{test::CliPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  const pid_t pid = terminal >= 0 && ::ioctl(terminal, TIOCSWINSZ, &size) == 0
                        ? test::Spawn(argv,
                                      {"ZEBL_DEVICE_DIR=" + world.emulator.DeviceDir(),
                                       "XDG_STATE_HOME=" + folder, "XDG_DATA_HOME=" + folder},
                                      "", -1, out, terminal)
                        : -1;
  if (terminal >= 0) ::close(terminal);
  if (out >= 0) ::close(out);
  std::string screen;
  char buffer[4096];
  for (ssize_t n; pid > 0 && (n = ::read(master, buffer, sizeof buffer)) > 0;)
    screen.append(buffer, n);
  ::close(master);
  if (pid <= 0) return "not started";
  const int code = test::WaitForExit(pid);
  EXPECT_EQ(code, 0) << screen;
  return screen;
}

// On a terminal the rows are redrawn in place and end with each result, cut to the terminal's
// width; a terminal too short for a row per bridge gets plain lines.
TEST_F(StationCommandTest, OnATerminalTheRowsAreRedrawnInPlace) {
  StationWorld world(folder_.Path() + "/w", 2, 300);
  ASSERT_TRUE(world.started);
  const struct {
    unsigned short rows, columns;
    bool redrawn;
    std::size_t width;  // of the widest row drawn; 0: not checked
  } cases[] = {{0, 0, true, 0}, {24, 80, true, 0}, {24, 20, true, 19}, {2, 80, false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rows << " rows, " << c.columns << " columns");
    const std::size_t before = TrailOf(Db(), true).size();
    const std::string screen =
        RunOnTerminal(world, ProgramArgs(templ_, Db(), "line"), folder_.Path(), c.rows, c.columns);
    const std::vector<Attempt> trail = TrailOf(Db());
    ASSERT_EQ(trail.size(), before + 2) << screen;
    if (!c.redrawn) {
      EXPECT_THAT(screen, Not(HasSubstr("\x1b[")));
      for (std::size_t i = before; i < trail.size(); ++i)
        EXPECT_THAT(screen, HasSubstr(trail[i].serial + " verified\r\n"));
      continue;
    }
    EXPECT_THAT(screen, HasSubstr("\x1b[2A")) << "back over the two rows";
    EXPECT_THAT(screen, Not(HasSubstr("kl80x-cli: #0"))) << "no plain lines";
    const std::string last = screen.substr(screen.rfind("\x1b[2A"));
    for (std::size_t i = before; i < trail.size(); ++i) {
      const std::string row =
          "i" + std::to_string(trail[i].deviceInstance) + "  " + trail[i].serial + "  verified";
      if (c.width == 0) {
        EXPECT_THAT(last, HasSubstr(row + "\x1b[K"));
      } else {
        const std::string label = "#" + std::to_string(trail[i].deviceInstance - 1001) + " KL801 ";
        EXPECT_THAT(last, HasSubstr("\r" + (label + row).substr(0, c.width) + "\x1b[K"));
      }
    }
  }
}

}  // namespace
}  // namespace kl80x::production
