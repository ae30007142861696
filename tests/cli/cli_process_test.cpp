// SPDX-License-Identifier: MIT
// kl80x-cli as a process against real emulator processes: every subcommand and every exit code.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cli_runner.h"
#include "kl80x/cli/config_json.h"
#include "kl80x/config/chip_configuration.h"
#include "kl80x/config/record_hex.h"
#include "kl80x/log/format.h"
#include "kl80x/test/child_process.h"
#include "kl80x/test/wait.h"
#include "kl80x/version.h"

namespace kl80x::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The emulator's restart time in these tests: short, so that the suite stays quick.
const std::vector<std::string> kQuickRestart = {"--restart-ms", "150"};

// Takes the first list by value, so the caller's list stays as it was and the result can be passed
// straight on. The second list goes at the end.
std::vector<std::string> With(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Makes a configuration file that names a single field, the serial number. The text is pasted in
// without JSON escaping, so a serial with a quote or a backslash would break the file.
std::string SerialFile(const std::string& serial) {
  return R"({"format": "kl80x-configuration", "version": 1, "Serial Number": ")" + serial + "\"}\n";
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own
// directories, its own emulator and no backups. The exact backup counts in the tests depend on
// that.
class CliTest : public ::testing::Test {
 protected:
  // The assertion returns from this helper, not from the test that called it: after a failed start
  // the test is marked failed, but its body runs on.
  void Emulate(const std::vector<std::string>& args) {
    ASSERT_TRUE(world_.StartEmulator(With(args, kQuickRestart)));
  }
  std::string File(const std::string& name, const std::string& content) {
    const std::string path = world_.Root() + "/" + name;
    WriteFile(path, content);
    return path;
  }
  // The record the bridge runs, read through the command line.
  ChipConfiguration ReadRecord(const std::vector<std::string>& selector = {}) {
    // Asks for the hex format because it carries the whole record, which can then be parsed back
    // into fields. The checks here are EXPECT because ASSERT needs a function that returns void.
    const CliRun r = world_.Run(With({"read", "--format", "hex"}, selector));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const auto bytes = ParseRecordHex(r.out);
    EXPECT_TRUE(bytes.has_value()) << r.out;
    // An output that does not parse has already failed the test above. The empty record then lets
    // the caller go on without reading an optional that holds nothing.
    return bytes ? Deserialize(*bytes) : ChipConfiguration{};
  }
  std::string Serial(const ChipConfiguration& r) {
    return ToUtf8(TextUpToFirstZero(ReadStringDescriptors(r).serialNumber));
  }
  // Gives bridge `slot` its own serial number and description.
  void Name(int slot, std::u16string_view serial, std::u16string_view description) {
    // Starts from the default record, so a second call for the same slot replaces the earlier
    // names and leaves nothing of them behind.
    ChipConfiguration r = DefaultConfiguration();
    ASSERT_TRUE(BuildStringDescriptors(r, u"TORV", description, serial));
    std::string hex = cli::EncodeHex(r);
    // Drops the last character of the encoded text, so that just the hex digits go into the
    // control command.
    hex.pop_back();
    // Goes through the emulator's control command rather than the write subcommand, so the setup
    // does not rest on the code under test.
    const CommandResult c = world_.Emulator().Ctl({"set", std::to_string(slot), "record", hex});
    ASSERT_EQ(c.exitCode, 0) << c.err;
  }

  CliWorld world_;
};

// Starts no emulator: the version, the help texts and the usage errors must come without any
// bridge to talk to.
TEST_F(CliTest, VersionHelpAndUsageErrors) {
  CliRun r = world_.Run({"--version"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "kl80x-cli " + std::string(kProjectVersion) + "\n");
  for (const char* command : {"list", "read", "show", "diff", "write", "erase", "restore"}) {
    r = world_.Run({command, "--help"});
    EXPECT_EQ(r.exitCode, 0) << command;
    EXPECT_THAT(r.out, HasSubstr("Usage:")) << command;
  }
  // Usage errors read "kl80x-cli: subcommand: what: why".
  const std::pair<std::vector<std::string>, std::string> usage[] = {
      {{}, "kl80x-cli: a subcommand is required"},
      {{"frobnicate"}, "kl80x-cli: unknown subcommand: frobnicate"},
      {{"read", "--index", "1", "--serial", "X"},
       "kl80x-cli: read: --index, --serial: give only one"},
      {{"read", "--format", "xml"}, "kl80x-cli: read: --format: xml not in"},
      {{"read", "--index"}, "kl80x-cli: read: --index: needs a value"},
      {{"read", "--index", "99999999999"},
       "kl80x-cli: read: --index: 99999999999 is out of range (0 to 4294967295)"},
      {{"read", "--instance", "-0"}, "kl80x-cli: read: --instance: 0 is out of range (1 to"},
      {{"write"}, "kl80x-cli: write: FILE is required"},
      {{"diff", "chip"}, "kl80x-cli: diff: B is required"},
      {{"list", "--bogus"}, "kl80x-cli: list: --bogus: not expected here"},
  };
  // Each message is compared as the beginning of standard error, so the text after it, such as the
  // upper limit for --instance, may vary.
  for (const auto& [args, message] : usage) {
    r = world_.Run(args);
    // The first case has no arguments at all, so args[0] may be read only after the check for
    // empty.
    EXPECT_EQ(r.exitCode, 2) << (args.empty() ? "(none)" : args[0]) << ": " << r.err;
    // rfind with start position 0 can match at position 0 alone, which makes this a "starts with"
    // test.
    EXPECT_EQ(r.err.rfind(message, 0), 0u) << r.err;
  }
  r = world_.Run({"frobnicate"});
  EXPECT_THAT(r.err, HasSubstr("unknown subcommand: frobnicate (the subcommands are list, read"));
  r = world_.Run({"help", "write"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_THAT(r.out, HasSubstr("--allow-new-identity"));
  // Asking for help on an unknown subcommand is a usage error as well, not a successful help run.
  r = world_.Run({"help", "frobnicate"});
  EXPECT_EQ(r.exitCode, 2);
}

// The installed completion script is the one the option table makes, and it completes.
TEST_F(CliTest, BashCompletionComesFromTheOptionTable) {
  const CliRun r = world_.Run({"completion", "bash"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Compares the whole text, so any change to the options that alters the script fails here until
  // the stored file is made anew.
  EXPECT_EQ(r.out, ReadFile(KL80X_COMPLETION_FILE))
      << "cli/completion/kl80x-cli.bash is stale: regenerate it with kl80x-cli completion bash";
  // Plays the part of bash: it fills COMP_WORDS and COMP_CWORD, calls the completion function and
  // prints COMPREPLY. The script path arrives as $0. For "kl80x-cli wr" the array has two words,
  // so COMP_CWORD is 1 and "wr" is the word to complete.
  const auto complete = [](const std::string& words) {
    return RunProgram({"/bin/bash", "-c",
                       "source \"$0\"; COMP_WORDS=(" + words +
                           "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _kl80x_cli; "
                           "echo \"${COMPREPLY[*]}\"",
                       KL80X_COMPLETION_FILE})
        .out;
  };
  // COMPREPLY is joined with spaces and echo adds the newline, so the exact match also shows that
  // there is one candidate and no more.
  EXPECT_EQ(complete("kl80x-cli wr"), "write\n");
  EXPECT_EQ(complete("kl80x-cli write --ins"), "--instance\n");
  // The value of a global option stands before the subcommand here. "x.log" must not be taken for
  // the subcommand, or "res" would not complete to "restore".
  EXPECT_EQ(complete("kl80x-cli --log x.log res"), "restore\n");
}

// Without a bridge, read, write and erase fail with 1 because they need one, while list succeeds:
// an empty list is a valid answer.
TEST_F(CliTest, NoBridgeAttached) {
  Emulate({"--bridges", "0"});
  CliRun r = world_.Run({"read"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr("no bridge is attached"));
  r = world_.Run({"list"});
  EXPECT_EQ(r.exitCode, 0);
  // The notice goes to standard error, so a script that reads the list from standard output gets
  // nothing rather than a sentence.
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("no bridge is attached"));
  r = world_.Run({"list", "--json"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "{\n  \"exitCode\": 0,\n  \"bridges\": []\n}\n");
  r = world_.Run({"write", File("s.json", SerialFile("ABC"))});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr("nothing was written"));
  r = world_.Run({"erase", "--yes"});
  EXPECT_EQ(r.exitCode, 1);
  // No record could be read from a bridge, so there was nothing to save.
  EXPECT_TRUE(world_.Backups().empty());
}

TEST_F(CliTest, TwoBridgesNeedASelectorAndEachSelectorFindsItsBridge) {
  Emulate({"--bridges", "2"});
  Name(0, u"FIRST0", u"Bridge A");
  Name(1, u"SECOND1", u"Bridge B");

  CliRun r = world_.Run({"read"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr("2 bridges are attached; choose one with --index, --instance, "
                               "--serial or"));
  // The refusal lists the candidates with their numbers. The column with "i" holds the
  // device-instance number: slot 0 is i1001, which --instance takes as 1001.
  EXPECT_THAT(r.err, HasSubstr("0  i1001   KL801   SuperSpeed 0x3C5A:0x7A31 FIRST0"));
  EXPECT_THAT(r.err, HasSubstr("1  i1002   KL801   SuperSpeed 0x3C5A:0x7A31 SECOND1"));

  // Reads the serial number back through each kind of selector. Both bridges are asked for by
  // index, so a selector that was ignored in favour of one fixed bridge would show.
  EXPECT_EQ(Serial(ReadRecord({"--index", "1"})), "SECOND1");
  EXPECT_EQ(Serial(ReadRecord({"--index", "0"})), "FIRST0");
  EXPECT_EQ(Serial(ReadRecord({"--instance", "1002"})), "SECOND1");
  EXPECT_EQ(Serial(ReadRecord({"--serial", "SECOND1"})), "SECOND1");
  EXPECT_EQ(Serial(ReadRecord({"--description", "Bridge A"})), "FIRST0");

  // Serial numbers and descriptions must match in full: "SECOND" is just the beginning of
  // "SECOND1". Index 2 is one past the last bridge, since counting starts at 0.
  for (const auto& selector : std::vector<std::vector<std::string>>{
           {"--serial", "SECOND"}, {"--description", "Bridge"}, {"--index", "2"}}) {
    r = world_.Run(With({"read"}, selector));
    EXPECT_EQ(r.exitCode, 1) << selector[1];
    EXPECT_THAT(r.err, HasSubstr(": not attached\nAttached:\n")) << selector[1];
  }
  r = world_.Run({"read", "--instance", "4242"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr("no bridge with device-instance number 4242 is attached"));

  r = world_.Run({"list"});
  EXPECT_EQ(r.exitCode, 0);
  // The serial number column is 16 wide: "FIRST0" is followed by 10 spaces and "SECOND1" by 9, so
  // the descriptions line up.
  EXPECT_EQ(r.out,
            "0  i1001   KL801   SuperSpeed 0x3C5A:0x7A31 FIRST0          Bridge A\n"
            "1  i1002   KL801   SuperSpeed 0x3C5A:0x7A31 SECOND1         Bridge B\n");

  // A serial number or description that two bridges carry is refused with both, never taken
  // as the first of them.
  Name(1, u"FIRST0", u"Bridge A");
  // Both bridges now carry the same serial number and description, so the advice must name a
  // selector that still tells them apart, the instance number.
  for (const auto& selector : std::vector<std::vector<std::string>>{
           {"--serial", "FIRST0"}, {"--description", "Bridge A"}}) {
    r = world_.Run(With({"read"}, selector));
    EXPECT_EQ(r.exitCode, 1) << selector[1];
    EXPECT_THAT(r.err, HasSubstr("2 bridges match the bridge with"));
    EXPECT_THAT(r.err, HasSubstr("choose one with --instance"));
    EXPECT_THAT(r.err, HasSubstr("0  i1001"));
    EXPECT_THAT(r.err, HasSubstr("1  i1002"));
  }
}

// A bridge that another program holds open cannot be read or written, but it must still appear in
// the list.
TEST_F(CliTest, ABridgeHeldElsewhere) {
  Emulate({"--bridges", "2"});
  ASSERT_EQ(world_.Emulator().Ctl({"hold", "0"}).exitCode, 0);
  CliRun r = world_.Run({"read", "--index", "0"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr("it is open in another program"));
  r = world_.Run({"list"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_THAT(r.out, HasSubstr("(open elsewhere)"));
  r = world_.Run({"list", "--json"});
  EXPECT_THAT(r.out, HasSubstr("\"openElsewhere\": true"));
  // Bridge 1 is free, so both values occur in one listing: the flag belongs to each bridge, not to
  // the whole list.
  EXPECT_THAT(r.out, HasSubstr("\"openElsewhere\": false"));
  r = world_.Run({"write", "--index", "0", File("s.json", SerialFile("ABC"))});
  EXPECT_EQ(r.exitCode, 1);
  // The write stopped before it could read the current record, so it left no backup behind.
  EXPECT_TRUE(world_.Backups().empty());
}

TEST_F(CliTest, WriteVerifiesAndRestoreBringsBackTheExactBytes) {
  Emulate({"--bridges", "1"});
  // The first write replaces the default record, whose serial number is 000000000001, and its
  // backup keeps that record.
  CliRun r = world_.Run({"write", File("a.json", SerialFile("AAAA1"))});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Serial Number: \"000000000001\" -> \"AAAA1\""));
  EXPECT_THAT(r.out, HasSubstr("write: written and verified"));
  EXPECT_EQ(r.err, "");  // no live status line when stderr is not a terminal
  // Two views are kept for the comparison after the restore: the record as the emulator stores it,
  // and the record as the bridge reports it.
  const std::string storedA = world_.Dump(0);
  ChipConfiguration a = ReadRecord();
  EXPECT_EQ(Serial(a), "AAAA1");
  // This flag in the record read back tells that the bridge runs a stored configuration. After an
  // erase the same mask gives 0.
  EXPECT_EQ(a.FlashEEPROMDetection & kCustomConfigUsed, kCustomConfigUsed);

  // The --set values are applied on top of the file, so the serial number from the file and the
  // two fields from the command line all reach the bridge.
  r = world_.Run({"write", File("b.json", SerialFile("BBBB2")), "--set", "PowerConsumption=500",
                  "--set", "OptionalFeatureSupport.NotificationEnabled=[true,true,false,false]"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const ChipConfiguration b = ReadRecord();
  EXPECT_EQ(Serial(b), "BBBB2");
  EXPECT_EQ(b.PowerConsumption, 500);
  // The two true values set bits 2 and 3: 0x4 + 0x8 = 0xC. The two false values and the rest of
  // the field stay zero.
  EXPECT_EQ(b.OptionalFeatureSupport, 0x000C);
  // Stops the test if the count is wrong, because the restore below picks its file from these
  // backups.
  ASSERT_EQ(world_.Backups().size(), 2u);

  // The newest backup of this bridge is the one the last write made: the record with AAAA1.
  r = world_.Run({"restore"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("restore: written and verified"));
  EXPECT_EQ(world_.Dump(0), storedA);
  // Compares serialized bytes, so a difference in any part of the record shows, not just in the
  // fields checked by name above.
  EXPECT_EQ(Serialize(ReadRecord()), Serialize(a));
  // A restore is a write too and saves the record it replaces, which brings the count from 2 to 3.
  EXPECT_EQ(world_.Backups().size(), 3u);

  // Backups: a private folder, private files.
  namespace fs = std::filesystem;
  // The mask keeps the nine permission bits and drops set-user-ID, set-group-ID and sticky. What
  // is left must be 0700.
  EXPECT_EQ(fs::status(world_.BackupDir()).permissions() & fs::perms::all, fs::perms::owner_all);
  for (const std::string& name : world_.Backups()) {
    // Must be 0600: the owner may read and write, and nobody else may do anything.
    EXPECT_EQ(fs::status(world_.BackupDir() + "/" + name).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << name;
  }
}

TEST_F(CliTest, ARecordTheBridgeAlreadyHoldsIsNotWrittenAgainUnlessForced) {
  Emulate({"--bridges", "1"});
  const std::string file = File("same.json", SerialFile("SAME1"));
  CliRun r = world_.Run({"write", file});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // This is the baseline for the counts below: the unchanged write must leave it at 1, and the
  // forced one must raise it to 2.
  ASSERT_EQ(world_.Backups().size(), 1u);
  r = world_.Run({"write", file});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("write: unchanged: the bridge already holds this configuration"));
  EXPECT_EQ(world_.Backups().size(), 1u) << "nothing is backed up when nothing is sent";
  r = world_.Run({"write", file, "--json"});
  EXPECT_THAT(r.out, HasSubstr("\"result\": \"unchanged\""));
  // With --force the same bytes are sent again, and the usual backup and verification come with
  // them.
  r = world_.Run({"write", file, "--force"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("write: written and verified"));
  EXPECT_EQ(world_.Backups().size(), 2u);
}

TEST_F(CliTest, DryRunAndRefusedRecordsSendNothing) {
  Emulate({"--bridges", "1"});
  // The stored record before any command. The comparison at the end of the test covers all the
  // runs in between.
  const std::string stored = world_.Dump(0);
  const std::string file = File("d.json", SerialFile("DRY1"));

  CliRun r = world_.Run({"write", "--dry-run", file});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Serial Number: \"000000000001\" -> \"DRY1\""));
  EXPECT_THAT(r.out, HasSubstr("dry run: nothing was written"));

  // The firmware would refuse these and run its default: refused before anything is sent.
  const std::vector<std::string> refused[][2] = {
      {{"--set", "FIFOMode=2"}, {"FIFOMode: FIFOMode 2"}},
      {{"--set", "bInterval=0"}, {"bInterval"}},
      {{"--set", "PowerConsumption=901"}, {"ERROR. Power consumption should not exceed 900 mA!"}},
      {{"--set", "Serial Number=A-1"}, {"Serial Number: \"A-1\" breaks the check for setting"}},
      {{"--set", "Colour=red"}, {"Colour: unknown field"}},
  };
  // Each row is an array of two lists: the extra arguments and a list with one message. set[1] is
  // therefore the assignment, which names the case when a check fails.
  for (const auto& [set, message] : refused) {
    r = world_.Run(With({"write", file}, set));
    // A refused value gives 4, not the 2 of a usage error. That holds for the unknown field name
    // as well, although it comes from the command line.
    EXPECT_EQ(r.exitCode, 4) << set[1];
    EXPECT_THAT(r.err, HasSubstr(message[0])) << set[1];
  }
  r = world_.Run({"write", File("bad.json",
                                "{\"format\": \"kl80x-configuration\",\n\"version\": 1,"
                                "\n\"FIFOMode\": \"800 Mode\",,\n}")});
  EXPECT_EQ(r.exitCode, 4);
  EXPECT_THAT(r.err, HasSubstr("bad.json: line 3, column"));

  // The identity guard, and --dry-run tells the same.
  for (const bool dry : {false, true}) {
    // The dry run changes the vendor and the real run the product, so either half of the identity
    // alone must set off the guard.
    r = world_.Run(
        dry ? std::vector<std::string>{"write", "--dry-run", file, "--set", "VendorID=0x1234"}
            : std::vector<std::string>{"write", file, "--set", "ProductID=0x7A32"});
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_THAT(r.err, HasSubstr("is not one the bridge driver binds"));
    EXPECT_THAT(r.err, HasSubstr("--allow-new-identity"));
  }
  // The JSON document repeats the exit code of the process, so the two must agree on 4.
  r = world_.Run({"write", "--json", file, "--set", "FIFOMode=2"});
  EXPECT_EQ(r.exitCode, 4);
  EXPECT_THAT(r.out, HasSubstr("\"result\": \"refused\""));
  EXPECT_THAT(r.out, HasSubstr("\"exitCode\": 4"));
  EXPECT_EQ(world_.Dump(0), stored);
  EXPECT_TRUE(world_.Backups().empty());
}

TEST_F(CliTest, AFailedWriteSaysWhatTheBridgeHolds) {
  Emulate({"--bridges", "1"});
  const std::string stored = world_.Dump(0);
  // Makes the WriteConfiguration request fail on slot 0, so the command has to find out what the
  // bridge still holds.
  ASSERT_EQ(world_.Emulator().Ctl({"fail", "0", "WriteConfiguration", "1", "31"}).exitCode, 0);
  const CliRun r = world_.Run({"write", File("s.json", SerialFile("FAIL1"))});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr("the write failed"));
  EXPECT_THAT(r.err, HasSubstr("still holds its previous configuration"));
  // The backup is saved before the write is sent, so it exists even though the write failed.
  EXPECT_EQ(world_.Backups().size(), 1u);
  EXPECT_EQ(world_.Dump(0), stored);
}

TEST_F(CliTest, UnpluggedDuringTheWrite) {
  Emulate({"--bridges", "1"});
  const std::string stored = world_.Dump(0);
  // Every reply is held back, so the write request is still in flight when the backup, saved
  // right before it, appears.
  ASSERT_EQ(world_.Emulator().Ctl({"delay", "0", "300"}).exitCode, 0);
  // Started without waiting, because the bridge has to be unplugged while the command runs. The
  // short restart timeout keeps a command that has lost its bridge from waiting long.
  auto p = world_.Start({"write", "--restart-timeout", "500", File("s.json", SerialFile("GONE1"))});
  ASSERT_NE(p, nullptr);
  // The backup serves as the signal that the command has come as far as the write.
  ASSERT_TRUE(WaitUntil([&] { return !world_.Backups().empty(); }));
  ASSERT_EQ(world_.Emulator().Ctl({"unplug", "0"}).exitCode, 0);
  const CliRun r = p->Finish();
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  // The reply never arrived, so the command cannot know whether the write took effect and must
  // name both outcomes.
  EXPECT_THAT(r.err, HasSubstr("holds either its previous configuration"));
  EXPECT_EQ(world_.Backups().size(), 1u);

  // The delay has to go first, or it would slow the exchange with the bridge after it is plugged
  // in again.
  ASSERT_EQ(world_.Emulator().Ctl({"delay", "0", "0"}).exitCode, 0);
  ASSERT_EQ(world_.Emulator().Ctl({"plug", "--slot", "0"}).exitCode, 0);
  const std::string now = world_.Dump(0);
  // Builds the record that a completed write would have stored: the default with the new serial
  // number.
  ChipConfiguration wanted = DefaultConfiguration();
  ASSERT_TRUE(BuildStringDescriptors(wanted, u"TORV", u"TORV SuperSpeed-FIFO Bridge", u"GONE1"));
  std::string written = cli::EncodeHex(wanted);
  written.pop_back();
  // Which of the two it is depends on timing, so both pass. A mixture of the old and the new
  // record does not.
  EXPECT_TRUE(now == stored || now == written) << now;
}

TEST_F(CliTest, AVerificationMismatchIsExitThree) {
  Emulate({"--bridges", "1"});
  // The next write replies success but stores one byte of the serial number changed.
  ASSERT_EQ(world_.Emulator().Ctl({"mangle-write", "0", "1"}).exitCode, 0);
  // The bridge reports success here, so it takes the read-back to find the damage. Exit code 3
  // keeps this apart from 1, a write that failed outright.
  CliRun r = world_.Run({"write", File("s.json", SerialFile("MANGLE1"))});
  EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("differs from what was written"));
  EXPECT_THAT(r.err, HasSubstr("  Serial Number: written \"MANGLE1\", read back"));
  EXPECT_EQ(world_.Backups().size(), 1u);

  // With --json the two sides are JSON values, not JSON texts in strings.
  ASSERT_EQ(world_.Emulator().Ctl({"mangle-write", "0", "1"}).exitCode, 0);
  r = world_.Run({"write", "--json", File("s.json", SerialFile("MANGLEJ"))});
  EXPECT_EQ(r.exitCode, 3) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\"written\": \"MANGLEJ\""));

  // Each mangle-write request covers one write and the last one is used up, so this write is
  // stored as sent and verifies.
  r = world_.Run({"write", "--json", File("s.json", SerialFile("MANGLE1"))});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\"result\": \"verified\""));
}

TEST_F(CliTest, ANewIdentityTakesTheBridgeAwayFromTheDriver) {
  Emulate({"--bridges", "1"});
  const std::string file = File("s.json", SerialFile("NEWID1"));
  // The write itself goes through, but the bridge restarts under an identity that the driver
  // ignores. The wait of 800 ms is well above the 150 ms restart, so a slow restart cannot be the
  // cause of the timeout.
  CliRun r = world_.Run({"write", file, "--set", "VendorID=0x1234", "--allow-new-identity",
                         "--restart-timeout", "800"});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("did not come back within 800 ms"));
  EXPECT_THAT(r.err, HasSubstr("VendorID 0x1234, ProductID 0x7A31, which the bridge driver does "
                               "not bind"));
  // Stops here if the backup is missing, because the restore below depends on it.
  ASSERT_EQ(world_.Backups().size(), 1u);
  r = world_.Run({"list", "--json"});
  EXPECT_THAT(r.out, HasSubstr("\"bridges\": []"));

  // Once the driver binds the new identity the bridge is back, and the backup puts it right.
  ASSERT_EQ(world_.Emulator().Ctl({"bind-identity", "0x3C5A:0x7A31,0x1234:0x7A31"}).exitCode, 0);
  r = world_.Run({"list"});
  EXPECT_THAT(r.out, HasSubstr("0x1234:0x7A31 NEWID1"));
  // No file is given, so the command must find the right backup although the bridge now has
  // another vendor and serial number. Going back to a bound identity needs no
  // --allow-new-identity.
  r = world_.Run({"restore"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const ChipConfiguration back = ReadRecord();
  EXPECT_EQ(back.VendorID, 0x3C5A);
  EXPECT_EQ(Serial(back), "000000000001");
}

TEST_F(CliTest, EraseThenReadGivesDefault) {
  Emulate({"--bridges", "1"});
  // Stores a custom record first, so that the erase has something to remove and its effect can be
  // seen.
  ASSERT_EQ(world_.Run({"write", File("s.json", SerialFile("ERASE1"))}).exitCode, 0);
  const std::string stored = world_.Dump(0);

  // Not at a terminal, an erase without --yes asks nobody and does nothing.
  CliRun r = world_.Run({"erase"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_THAT(r.err, HasSubstr("give --yes"));
  EXPECT_EQ(world_.Dump(0), stored);

  r = world_.Run({"erase", "--yes", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\"result\": \"verified\""));
  EXPECT_THAT(r.out, HasSubstr("\"bridgeState\": \"erased: runs its DEFAULT configuration\""));
  // One backup comes from the write and one from the erase. The refused erase added none.
  EXPECT_EQ(world_.Backups().size(), 2u);

  // The report must show the default state in both of its places, along with the default serial
  // number.
  r = world_.Run({"read", "--format", "report"});
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_THAT(r.out, HasSubstr("\t\tConfig Used            : DEFAULT"));
  EXPECT_THAT(r.out, HasSubstr("Config Used\t\t: DEFAULT"));
  EXPECT_THAT(r.out, HasSubstr("\tSerial Number            : 000000000001"));

  // Restoring the backup of a bridge that ran its default erases it again.
  r = world_.Run({"write", File("t.json", SerialFile("AGAIN2"))});
  ASSERT_EQ(r.exitCode, 0);
  r = world_.Run({"restore", world_.BackupDir() + "/" + world_.Backups()[1]});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("erasing"));
  // The cleared flag shows that the bridge really runs its default, and not a stored record that
  // holds the same values.
  EXPECT_EQ(ReadRecord().FlashEEPROMDetection & kCustomConfigUsed, 0);
}

TEST_F(CliTest, OnATerminalEraseAsksAndTheRestartShowsALiveStatus) {
  // Starts the emulator directly, because Emulate would add the 150 ms restart. With 600 ms the
  // status line has time to appear.
  ASSERT_TRUE(world_.StartEmulator({"--bridges", "1", "--restart-ms", "600"}));
  const std::string stored = world_.Dump(0);
  // Answering "n" is a choice and not an error, so the exit code is 0. Without a terminal the same
  // command ends with 2.
  CliRun r = world_.RunOnTerminal({"erase"}, "n\n");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Erase the stored configuration of the attached bridge?"));
  EXPECT_THAT(r.err, HasSubstr("nothing was erased"));
  EXPECT_EQ(world_.Dump(0), stored);
  EXPECT_TRUE(world_.Backups().empty());

  r = world_.RunOnTerminal({"write", File("s.json", SerialFile("TTY1"))}, "");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The carriage return goes back to the start of the line, so each update overwrites the last
  // one. ESC [K then erases to the end of the line.
  EXPECT_THAT(r.err, HasSubstr("\rbridge i1001 restarting ..."));
  EXPECT_THAT(r.err, HasSubstr("\r\x1b[K"));  // the status line is cleared at the end
  // Standard output is a pipe even in this run, so the result can be read there apart from the
  // status line.
  EXPECT_THAT(r.out, HasSubstr("write: written and verified"));
}

TEST_F(CliTest, ReadShowAndDiff) {
  Emulate({"--bridges", "1"});
  const std::string a = world_.Root() + "/a.json";
  CliRun r = world_.Run({"read", "-o", a});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The same path a second time: an existing file must not be overwritten without --force.
  r = world_.Run({"read", "-o", a});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_THAT(r.err, HasSubstr("exists already; give --force"));
  r = world_.Run({"read", "-o", a, "--force", "--format", "hex"});
  EXPECT_EQ(r.exitCode, 0);
  // The record has 152 bytes, which makes 304 hex digits, and one closing character brings the
  // file to 305.
  EXPECT_EQ(ReadFile(a).size(), 305u);
  // Writes the file as JSON once more, since show and diff below go on with it.
  r = world_.Run({"read", "-o", a, "--force"});
  ASSERT_EQ(r.exitCode, 0);

  r = world_.Run({"show", a});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_THAT(r.out, HasSubstr("\tVendorID                 : 0x3C5A\n"));
  EXPECT_THAT(r.out, HasSubstr("\tbInterval                : 0x09\n"));

  // diff answers as diff(1) does: 0 equal, 1 different, above 1 trouble (never 1).
  r = world_.Run({"diff", a, "chip"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "no field differs\n");
  const std::string b = File("b.json", SerialFile("OTHER9"));
  r = world_.Run({"diff", "chip", b});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.out, HasSubstr("Serial Number: \"000000000001\" -> \"OTHER9\"\n"));
  r = world_.Run({"diff", a, b, "--json"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.out, HasSubstr("\"equal\": false"));
  EXPECT_THAT(r.out, HasSubstr("\"b\": \"OTHER9\""));
  // With --quiet the exit code is the whole answer, so both streams must stay empty.
  r = world_.Run({"--quiet", "diff", a, b});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out + r.err, "");
  struct Trouble {
    std::vector<std::string> args;
    int exitCode;
  };
  // A file that is missing or malformed gives 4, a bridge that is not found 5 and a usage error 2.
  // Other subcommands report a missing bridge with 1, but here 1 already means "different".
  const Trouble troubles[] = {
      {{"diff", a, world_.Root() + "/missing.json"}, 4},
      {{"diff", File("bad.json", "{\"format\": 1"), b}, 4},
      {{"diff", "--index", "5", "chip", a}, 5},
      {{"diff", a, b, "--bogus"}, 2},
  };
  for (const Trouble& t : troubles) {
    r = world_.Run(t.args);
    EXPECT_EQ(r.exitCode, t.exitCode) << t.args[1] << ": " << r.err;
    EXPECT_EQ(r.err.rfind("kl80x-cli: ", 0), 0u) << r.err;
  }
  // An output that cannot be written is trouble, whether the sides differ or not.
  for (const std::string& other : {a, b}) {
    // /dev/full can be opened, but writes to it fail for lack of space. The paths are passed as
    // arguments, so the shell does not have to parse them.
    const CommandResult full = RunProgram(
        {"/bin/bash", "-c", "\"$0\" diff \"$1\" \"$2\" >/dev/full", KL80X_CLI_PATH, a, other});
    // The first round compares a file with itself, which would give 0. The lost output must
    // outweigh that answer, and also the 1 of the second round.
    EXPECT_EQ(full.exitCode, 5) << full.err;
  }

  r = world_.Run({"show", File("broken.json", "{\"format\": 1")});
  EXPECT_EQ(r.exitCode, 4);
  EXPECT_THAT(r.err, HasSubstr("broken.json: line 1, column"));
  r = world_.Run({"show", world_.Root() + "/missing.json"});
  EXPECT_EQ(r.exitCode, 4);
}

TEST_F(CliTest, LogsOnlyWhereAsked) {
  Emulate({"--bridges", "1"});
  CliRun r = world_.Run({"read"});
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  // The working directory was created empty, so any log file dropped there by default would show.
  EXPECT_TRUE(std::filesystem::is_empty(world_.Cwd()));

  r = world_.Run({"-v", "read", "--format", "hex"});
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_THAT(r.err, HasSubstr("READ CONFIGURATION"));
  // The dump starts with the vendor and product numbers, low byte first: 0x3C5A appears as 5A3C
  // and 0x7A31 as 317A.
  EXPECT_THAT(r.err, HasSubstr("0000: 5A3C 317A"));

  // The log lies outside the working directory, so the check that the directory is empty still
  // holds at the end.
  const std::string log = world_.Root() + "/cli.log";
  r = world_.Run({"--log", log, "read"});
  ASSERT_EQ(r.exitCode, 0);
  // Logging to a file must not turn on logging to standard error as well.
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(ReadFile(log), HasSubstr("0000: 5A3C 317A"));
  EXPECT_TRUE(std::filesystem::is_empty(world_.Cwd()));
}

}  // namespace
}  // namespace kl80x::test
