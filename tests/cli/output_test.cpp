// SPDX-License-Identifier: MIT
// What kl80x-cli prints for a script: one JSON result object per command, what --quiet leaves,
// what the --log file records, and a command that keeps saying how it goes while a bridge is
// slow to answer. Against emulator processes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "cli_runner.h"
#include "kl80x/test/child_process.h"
#include "kl80x/version.h"

namespace kl80x::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string SerialFile(const std::string& serial) {
  return R"({"format": "kl80x-configuration", "version": 1, "Serial Number": ")" + serial + "\"}\n";
}

class OutputTest : public ::testing::Test {
 protected:
  void Emulate(const std::vector<std::string>& args) { ASSERT_TRUE(world_.StartEmulator(args)); }
  std::string File(const std::string& name, const std::string& content) {
    const std::string path = world_.Root() + "/" + name;
    WriteFile(path, content);
    return path;
  }
  bool HasProductionCommands() {
    return world_.Run({"help"}).out.find("program") != std::string::npos;
  }

  CliWorld world_;
};

// Every subcommand, on success and on failure: standard output is one JSON object whose
// exitCode is the process's, and a failure says why in "error" as standard error does.
TEST_F(OutputTest, EverySubcommandGivesOneJsonResultObject) {
  Emulate({"--bridges", "1", "--restart-ms", "100"});
  const std::string a = File("a.json", SerialFile("SAME1"));
  const std::string b = File("b.json", SerialFile("OTHER2"));
  const std::string broken = File("broken.json", "{\"format\": ");
  const std::string missing = world_.Root() + "/missing.json";
  const std::string saved = world_.Root() + "/saved.hex";
  const std::string db = world_.Root() + "/trail.sqlite";
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* key;  // a key the object has besides exitCode and error
  };
  std::vector<Case> cases = {
      {{"list", "--json"}, 0, "bridges"},
      {{"list", "--json", "--bogus"}, 2, nullptr},
      {{"read", "--json"}, 0, "configuration"},
      {{"read", "--json", "-o", saved, "--format", "hex"}, 0, "file"},
      {{"read", "--json", "-o", saved}, 2, nullptr},
      {{"read", "--json", "--index", "4"}, 1, nullptr},
      {{"read", "--json", "--format", "hex"}, 2, nullptr},
      {{"show", "--json", a}, 0, "configuration"},
      {{"show", "--json", missing}, 4, nullptr},
      {{"show", "--json", broken}, 4, nullptr},
      {{"diff", "--json", a, a}, 0, "differences"},
      {{"diff", "--json", a, b}, 1, "differences"},
      {{"diff", "--json", "--index", "4", "chip", a}, 5, nullptr},
      {{"diff", "--json", a, missing}, 4, nullptr},
      {{"write", "--json", a, "--dry-run"}, 0, "differences"},
      {{"write", "--json", a}, 0, "bridgeState"},
      {{"write", "--json", a}, 0, "bridgeState"},  // already held: nothing sent
      {{"write", "--json", broken}, 4, "bridgeState"},
      {{"write", "--json", "--index", "4", a}, 1, "bridgeState"},
      {{"erase", "--json"}, 2, nullptr},  // no --yes, no terminal
      {{"erase", "--json", "--yes"}, 0, "bridgeState"},
      {{"restore", "--json"}, 0, "restoredFrom"},
      {{"restore", "--json", missing}, 4, nullptr},
      {{"--json", "frobnicate"}, 2, nullptr},
      // Help and version are results too, under --json.
      {{"--help", "--json"}, 0, "help"},
      {{"--json", "write", "--help"}, 0, "help"},
      {{"help", "restore", "--json"}, 0, "help"},
      {{"help", "frobnicate", "--json"}, 2, nullptr},
      {{"--version", "--json"}, 0, "version"},
  };
  if (HasProductionCommands()) {
    const std::vector<Case> production = {
        {{"program", "--json", "--template", a, "--serial-pattern", "KL{SEQ:04}", "--db", db},
         0,
         "bridges"},
        // program's refusals are its own objects, with the station and order they concern.
        {{"program", "--json", "--template", a, "--serial-pattern", "{SEQ:99}", "--db", db},
         2,
         "station"},
        {{"program", "--json", "--template", missing, "--serial-pattern", "KL{SEQ:04}"},
         4,
         "order"},
        {{"program", "--json", "--template", a, "--serial-pattern", "KL{SEQ:04}", "--db", db,
          "--index", "4"},
         1,
         "station"},
        {{"audit", "--json", "--db", db}, 0, "attempts"},
        {{"audit", "--json", "--db", missing}, 1, nullptr},
        {{"audit", "--json", "--db", db, "--since", "yesterday"}, 2, nullptr},
    };
    cases.insert(cases.end(), production.begin(), production.end());
  }
  for (const Case& c : cases) {
    std::string name;
    for (const std::string& arg : c.args) name += arg + " ";
    const CliRun r = world_.Run(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << name << r.err;
    const auto j = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << name << "stdout is not one JSON value:\n" << r.out;
    ASSERT_TRUE(j.is_object()) << name << r.out;
    EXPECT_EQ(j.value("exitCode", -1), r.exitCode) << name << r.out;
    if (c.key != nullptr) {
      EXPECT_TRUE(j.contains(c.key) && !j[c.key].is_null())
          << name << "no " << c.key << ": " << r.out;
    }
    if (r.exitCode == 0 || (c.args[0] == "diff" && r.exitCode == 1)) {
      EXPECT_TRUE(!j.contains("error") || j["error"] == "") << name << r.out;
    } else {
      ASSERT_TRUE(j.contains("error") && j["error"].is_string()) << name << r.out;
      const std::string error = j["error"];
      EXPECT_FALSE(error.empty()) << name;
      // The same words on standard error, for a person watching.
      EXPECT_THAT(r.err, HasSubstr(error.substr(0, error.find('\n')))) << name;
    }
  }
}

// Under --json, --help, help SUBCOMMAND and --version give the same text as without it, inside
// the one object.
TEST_F(OutputTest, HelpAndVersionUnderJsonAreTheTextsInsideTheObject) {
  const struct {
    std::vector<std::string> plain, json;
  } cases[] = {
      {{"--help"}, {"--help", "--json"}},
      {{"write", "--help"}, {"write", "--help", "--json"}},
      {{"help", "program"}, {"help", "program", "--json"}},
  };
  for (const auto& c : cases) {
    const CliRun plain = world_.Run(c.plain), json = world_.Run(c.json);
    ASSERT_EQ(plain.exitCode, 0) << c.plain[0] << plain.err;
    ASSERT_EQ(json.exitCode, 0) << c.json[0] << json.err;
    const auto j = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << json.out;
    EXPECT_EQ(j.value("help", ""), plain.out) << c.json[0];
    EXPECT_EQ(json.err, "");
  }
  for (const auto& args : {std::vector<std::string>{"--version", "--json"},
                           std::vector<std::string>{"--json", "--version"}}) {
    const CliRun r = world_.Run(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r.out;
    EXPECT_EQ(j.value("version", ""), std::string(kProjectVersion)) << r.out;
  }
  EXPECT_EQ(world_.Run({"--version"}).out, "kl80x-cli " + std::string(kProjectVersion) + "\n");
}

// program's result object says what the program knew when it stopped: its station and order,
// the counts it had reached and each bridge's result, and on any failure an error.
TEST_F(OutputTest, ProgramsResultObjectSaysWhatItKnows) {
  if (!HasProductionCommands()) GTEST_SKIP() << "this build has no serial database";
  Emulate({"--bridges", "1", "--restart-ms", "50"});
  const std::string templ = File("t.json", SerialFile("T"));
  const std::string serials = File("serials.txt", "LIST0001\n");
  const std::string db = world_.Root() + "/trail.sqlite";
  const auto run = [&](std::vector<std::string> extra, int exitCode) {
    std::vector<std::string> args{"program", "--json", "--template", templ,
                                  "--db",    db,       "--station",  "bench-3"};
    args.insert(args.end(), extra.begin(), extra.end());
    const CliRun r = world_.Run(args);
    EXPECT_EQ(r.exitCode, exitCode) << r.out << r.err;
    const auto j = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_TRUE(j.is_object()) << r.out;
    if (!j.is_object()) return nlohmann::json::object();
    EXPECT_EQ(j.value("exitCode", -1), exitCode);
    EXPECT_EQ(j.value("station", ""), "bench-3") << r.out;
    EXPECT_TRUE(j.contains("bridges") && j["bridges"].is_array()) << r.out;
    if (exitCode != 0) {
      const std::string error = j.value("error", "");
      EXPECT_EQ(error.rfind("program: ", 0), 0u) << r.out;
      EXPECT_THAT(r.err, HasSubstr("kl80x-cli: " + error.substr(0, error.find('\n')))) << r.out;
    }
    return j;
  };

  // Refused before anything is opened: the order it was for, no bridge.
  auto j = run({"--serial-pattern", "KL{SEQ:99}", "--order", "PO-7"}, 2);
  EXPECT_EQ(j.value("order", ""), "PO-7");
  EXPECT_EQ(j["bridges"].size(), 0u);

  // The list's one serial goes to the bridge; a second run finds none left for it.
  j = run({"--serials", serials}, 0);
  ASSERT_EQ(j["bridges"].size(), 1u);
  EXPECT_EQ(j["bridges"][0].value("serial", ""), "LIST0001");
  EXPECT_EQ(j.value("serialsLeft", -1), 1);
  EXPECT_FALSE(j.contains("error")) << j;
  j = run({"--serials", serials}, 1);
  EXPECT_EQ(j.value("selected", -1), 1) << j;
  EXPECT_EQ(j.value("serialsLeft", -1), 0) << j;
  EXPECT_THAT(j.value("error", ""), HasSubstr("fewer than the 1 bridge(s) to program"));

  // A run whose bridge cannot be had: the bridge's own error, and the run's.
  ASSERT_EQ(world_.Emulator().Ctl({"hold", "0"}).exitCode, 0);
  j = run({"--all", "--serial-pattern", "KL{SEQ:04}"}, 1);
  ASSERT_EQ(j["bridges"].size(), 1u) << j;
  EXPECT_EQ(j["bridges"][0].value("error", ""), "open in another program");
  EXPECT_EQ(j.value("error", ""), "program: 0 of 1 bridge(s) verified and recorded");
}

// --quiet leaves errors, the backup's path, the file a restore takes and what a command prints
// for its purpose; it silences the lines that only say how things go.
TEST_F(OutputTest, QuietKeepsErrorsBackupsAndResults) {
  Emulate({"--bridges", "1", "--restart-ms", "100"});
  const std::string file = File("s.json", SerialFile("QUIET1"));
  CliRun r = world_.Run({"--quiet", "write", file});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(world_.Backups().size(), 1u);
  EXPECT_EQ(r.out, "backup: " + world_.BackupDir() + "/" + world_.Backups()[0] + "\n");
  EXPECT_EQ(r.err, "");

  r = world_.Run({"restore", "-q"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("taking " + world_.BackupDir() + "/"));
  EXPECT_THAT(r.out, HasSubstr("backup: "));
  EXPECT_THAT(r.out, Not(HasSubstr("restoring")));
  EXPECT_THAT(r.out, Not(HasSubstr("verified")));

  r = world_.Run({"-q", "list"});
  EXPECT_THAT(r.out, HasSubstr("i1001"));
  r = world_.Run({"-q", "read", "--format", "hex"});
  EXPECT_EQ(r.out.size(), 305u);
  r = world_.Run({"-q", "write", "--index", "3", file});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr("kl80x-cli: write: the bridge at index 3: not attached"));
}

// The log file says, for each operation, on which bridge, what came of it and where the backup
// is: read, write, erase, restore, and a write that was refused.
TEST_F(OutputTest, TheLogRecordsEachOutcomeAndBackup) {
  Emulate({"--bridges", "1", "--restart-ms", "100"});
  const std::string log = world_.Root() + "/cli.log";
  const std::string file = File("s.json", SerialFile("LOGGED1"));
  ASSERT_EQ(world_.Run({"--log", log, "read", "-o", world_.Root() + "/r.json"}).exitCode, 0);
  ASSERT_EQ(world_.Run({"--log", log, "write", file}).exitCode, 0);
  ASSERT_EQ(world_.Backups().size(), 1u);
  const std::string first = world_.BackupDir() + "/" + world_.Backups()[0];
  ASSERT_EQ(world_.Run({"--log", log, "erase", "--yes", "--no-backup"}).exitCode, 0);
  ASSERT_EQ(world_.Run({"--log", log, "restore", first}).exitCode, 0);
  EXPECT_EQ(world_.Run({"--log", log, "write", "--set", "bInterval=999", file}).exitCode, 4);

  const std::string text = ReadFile(log);
  EXPECT_THAT(text, HasSubstr("read bridge i1001 ("));
  EXPECT_THAT(text, HasSubstr("): read, written to " + world_.Root() + "/r.json"));
  EXPECT_THAT(text, HasSubstr("write bridge i1001 ("));
  EXPECT_THAT(text, HasSubstr("): verified: written and verified; backup: " + first));
  EXPECT_THAT(text, HasSubstr("): verified: erased: runs its DEFAULT configuration; backup: none"));
  EXPECT_THAT(text, HasSubstr(") from " + first));
  EXPECT_THAT(text, HasSubstr("write the bridge: refused: --set bInterval: 999 is out of range"));
}

// A bridge that answers slowly after its restart: the command keeps saying what it waits for,
// at least about every second, while single library calls block.
TEST_F(OutputTest, ASlowBridgeAfterItsRestartIsNeverSilentForLong) {
  Emulate({"--bridges", "1", "--restart-ms", "1500"});
  const std::string file = File("s.json", SerialFile("SLOW1"));
  auto cli = world_.StartStamped({"write", file});
  ASSERT_NE(cli, nullptr);
  // Once the bridge restarts with the new record, every reply it gives is held back 3 s.
  bool restarting = false;
  for (int i = 0; i < 400 && !restarting; ++i) {
    restarting = world_.Emulator().Ctl({"list"}).out.find("restarting") != std::string::npos;
    if (!restarting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(restarting);
  ASSERT_EQ(world_.Emulator().Ctl({"delay", "0", "3000"}).exitCode, 0);
  const CommandResult r = cli->Finish();
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  ASSERT_THAT(r.out, HasSubstr("write: written and verified"));

  // From the backup (said before the write is sent) to the result: no silence above 2 s.
  std::istringstream lines(r.out);
  std::string line;
  long long previous = -1, start = -1, longest = 0;
  int progress = 0;
  while (std::getline(lines, line)) {
    const long long at = std::stoll(line.substr(0, line.find(' ')));
    if (line.find(" backup: ") != std::string::npos) start = at;
    if (start < 0) continue;
    if (previous >= 0) longest = std::max(longest, at - previous);
    previous = at;
    progress += line.find(" kl80x-cli: bridge i1001 ") != std::string::npos;
  }
  ASSERT_GE(start, 0) << r.out;
  EXPECT_LE(longest, 2000) << r.out;
  EXPECT_GE(progress, 4) << r.out;
}

// A bridge slow to answer before the write: the read that comes first says how it goes, at
// least about every second, from the start of the command.
TEST_F(OutputTest, TheReadBeforeAWriteIsNeverSilentForLong) {
  Emulate({"--bridges", "1"});
  const std::string file = File("s.json", SerialFile("SLOWREAD1"));
  // Every reply is held back 1 s: the open and the read take about 6 s.
  ASSERT_EQ(world_.Emulator().Ctl({"delay", "0", "1000"}).exitCode, 0);
  const long long started = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
  auto cli = world_.StartStamped({"write", "--dry-run", file});
  ASSERT_NE(cli, nullptr);
  const CommandResult r = cli->Finish();
  ASSERT_EQ(r.exitCode, 0) << r.out;
  ASSERT_THAT(r.out, HasSubstr("dry run: nothing was written"));

  std::istringstream lines(r.out);
  std::string line;
  long long previous = started, longest = 0;
  int reading = 0;
  while (std::getline(lines, line)) {
    const long long at = std::stoll(line.substr(0, line.find(' ')));
    longest = std::max(longest, at - previous);
    previous = at;
    reading += line.find(" kl80x-cli: reading the attached bridge") != std::string::npos;
  }
  EXPECT_GE(previous - started, 4000) << "the bridge was not slow:\n" << r.out;
  EXPECT_LE(longest, 2000) << r.out;
  EXPECT_GE(reading, 3) << r.out;
}

// A bridge that is back after its restart but answers later than the library waits: the
// command says it came back and did not answer in time, not that it did not come back.
TEST_F(OutputTest, ABridgeBackButTooSlowToAnswerIsSaidToBeBack) {
  Emulate({"--bridges", "1", "--restart-ms", "1000"});
  world_.AddEnvironment("ZEBL_REPLY_TIMEOUT_MS=300");
  const std::string file = File("s.json", SerialFile("TOOSLOW1"));
  auto cli = world_.Start({"write", "--json", "--restart-timeout", "2500", file});
  ASSERT_NE(cli, nullptr);
  bool restarting = false;
  for (int i = 0; i < 400 && !restarting; ++i) {
    restarting = world_.Emulator().Ctl({"list"}).out.find("restarting") != std::string::npos;
    if (!restarting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(restarting);
  ASSERT_EQ(world_.Emulator().Ctl({"delay", "0", "1000"}).exitCode, 0);
  const CommandResult r = cli->Finish();
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  const auto j = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << r.out;
  EXPECT_EQ(j.value("result", ""), "read-back failed");
  const std::string error = j.value("error", "");
  EXPECT_THAT(error, HasSubstr("bridge i1001 came back after the write"));
  EXPECT_THAT(error, HasSubstr("did not answer in time"));
  EXPECT_THAT(error, HasSubstr("TimedOut"));
  EXPECT_THAT(error, Not(HasSubstr("did not come back")));
  EXPECT_THAT(r.err, HasSubstr("kl80x-cli: write: " + error));
  // It came back with the new record, as the emulator holds it.
  EXPECT_THAT(world_.Emulator().Ctl({"list"}).out, HasSubstr("serial=TOOSLOW1"));
}

// On a terminal the status line is redrawn at most about ten times a second.
TEST_F(OutputTest, OnATerminalTheStatusLineIsRedrawnAtMostTenTimesASecond) {
  Emulate({"--bridges", "1", "--restart-ms", "1200"});
  const auto start = std::chrono::steady_clock::now();
  const CliRun r = world_.RunOnTerminal({"write", File("s.json", SerialFile("TTY2"))}, "");
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::size_t redraws = 0;
  for (std::size_t at = r.err.find("\rbridge i1001"); at != std::string::npos;
       at = r.err.find("\rbridge i1001", at + 1))
    ++redraws;
  EXPECT_GE(redraws, 5u) << r.err;
  EXPECT_LE(static_cast<double>(redraws), 10 * seconds + 2) << r.err;
}

// A command that only reads a bridge has the write's status line on a terminal, where a person
// waits for it; off a terminal a quick read says nothing but its result, and --quiet silences it.
TEST_F(OutputTest, AReadingCommandShowsItsStatusLineOnATerminal) {
  Emulate({"--bridges", "1"});
  const std::string file = File("s.json", SerialFile("TERM1"));
  struct Case {
    std::vector<std::string> args;
    bool terminal;
    bool status;
  };
  const Case cases[] = {
      {{"read"}, true, true},
      {{"show", "chip"}, true, true},
      {{"diff", "chip", file}, true, true},
      {{"--quiet", "read"}, true, false},
      {{"read"}, false, false},
      {{"show", "chip"}, false, false},
  };
  for (const Case& c : cases) {
    const CliRun r = c.terminal ? world_.RunOnTerminal(c.args, "") : world_.Run(c.args);
    const std::string what =
        ::testing::PrintToString(c.args) + (c.terminal ? " on a terminal" : "");
    EXPECT_LE(r.exitCode, 1) << what << "\n" << r.err;  // diff exits 1: the two sides differ
    EXPECT_EQ(r.err.find("reading the attached bridge") != std::string::npos, c.status)
        << what << "\n"
        << r.err;
    if (c.status) {
      EXPECT_THAT(r.err, HasSubstr("\r\x1b[K")) << what << ": the line is not cleared";
    }
  }
}

}  // namespace
}  // namespace kl80x::test
