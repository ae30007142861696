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
  };
  if (HasProductionCommands()) {
    const std::vector<Case> production = {
        {{"program", "--json", "--template", a, "--serial-pattern", "KL{SEQ:04}", "--db", db},
         0,
         "bridges"},
        {{"program", "--json", "--template", a, "--serial-pattern", "{SEQ:99}", "--db", db},
         2,
         nullptr},
        {{"program", "--json", "--template", missing, "--serial-pattern", "KL{SEQ:04}"},
         4,
         nullptr},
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
      EXPECT_TRUE(j.contains(c.key)) << name << "no " << c.key << ": " << r.out;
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

}  // namespace
}  // namespace kl80x::test
