// SPDX-License-Identifier: MIT
// A bridge keeps its identity from the first read to the verified result: kl80x-cli processes
// against an emulator process while bridges leave, come back and are written by someone else.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "cli_runner.h"
#include "kl80x/cli/bridges.h"
#include "kl80x/cli/cli_logger.h"
#include "kl80x/cli/config_json.h"
#include "kl80x/cli/verified_write.h"
#include "kl80x/config/chip_configuration.h"
#include "kl80x/config/record_hex.h"
#include "kl80x/log/format.h"
#include "kl80x/test/scoped_env.h"
#include "kl80x/test/wait.h"

namespace kl80x::test {
namespace {

using ::testing::HasSubstr;

const std::string kEmptyFile = R"({"format": "kl80x-configuration", "version": 1})"
                               "\n";

class IdentityTest : public ::testing::Test {
 protected:
  void Emulate(int bridges) {
    ASSERT_TRUE(
        world_.StartEmulator({"--bridges", std::to_string(bridges), "--restart-ms", "150"}));
  }
  std::string File(const std::string& name, const std::string& content) {
    const std::string path = world_.Root() + "/" + name;
    WriteFile(path, content);
    return path;
  }
  // What bridge `slot` has stored.
  ChipConfiguration Stored(int slot) {
    const auto bytes = ParseRecordHex(world_.Dump(slot));
    EXPECT_TRUE(bytes.has_value()) << "bridge " << slot;
    return bytes ? Deserialize(*bytes) : ChipConfiguration{};
  }
  static std::string Serial(const ChipConfiguration& r) {
    return ToUtf8(TextUpToFirstZero(ReadStringDescriptors(r).serialNumber));
  }
  static std::string Description(const ChipConfiguration& r) {
    return ToUtf8(TextUpToFirstZero(ReadStringDescriptors(r).description));
  }
  void Name(int slot, std::u16string_view serial, std::u16string_view description) {
    ChipConfiguration r = DefaultConfiguration();
    ASSERT_TRUE(BuildStringDescriptors(r, u"TORV", description, serial));
    std::string hex = cli::EncodeHex(r);
    hex.pop_back();
    ASSERT_EQ(world_.Emulator().Ctl({"set", std::to_string(slot), "record", hex}).exitCode, 0);
  }
  // Whether `ctl list` shows bridge `slot` open through a client.
  bool OpenNow(int slot) {
    const CommandResult list = world_.Emulator().Ctl({"list"});
    const std::string head = std::to_string(slot) + " ";
    std::size_t at = 0;
    while (at < list.out.size()) {
      const std::size_t end = list.out.find('\n', at);
      const std::string line = list.out.substr(at, end - at);
      if (line.rfind(head, 0) == 0) return line.find(" open=yes ") != std::string::npos;
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return false;
  }

  CliWorld world_;
};

// Bridge 0 is unplugged between the read and the write of bridge 1: the bridge that was read is
// the one written, backed up and verified; the one that moves up to position 1 is not touched.
TEST_F(IdentityTest, AnIndexThatShiftsMidWriteStillWritesTheBridgeThatWasRead) {
  Emulate(3);
  Name(0, u"SLOT0", u"Board 0");
  Name(1, u"SLOT1", u"Board 1");
  Name(2, u"SLOT2", u"Board 2");
  // Every reply of bridge 1 is held back, so the command is still reading when bridge 0 goes.
  ASSERT_EQ(world_.Emulator().Ctl({"delay", "1", "200"}).exitCode, 0);
  const auto cli = world_.Start(
      {"write", "--index", "1", File("n.json", kEmptyFile), "--set", "PowerConsumption=124"});
  ASSERT_NE(cli, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return OpenNow(1); }));
  ASSERT_EQ(world_.Emulator().Ctl({"unplug", "0"}).exitCode, 0);
  ASSERT_EQ(world_.Emulator().Ctl({"delay", "1", "0"}).exitCode, 0);
  const CommandResult r = cli->Finish();

  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("write: written and verified"));
  const ChipConfiguration one = Stored(1), two = Stored(2);
  EXPECT_EQ(one.PowerConsumption, 124);
  EXPECT_EQ(Serial(one), "SLOT1");
  EXPECT_NE(two.PowerConsumption, 124) << "the bridge that moved up to position 1 was written";
  EXPECT_EQ(Serial(two), "SLOT2");
  const std::vector<std::string> backups = world_.Backups();
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_THAT(backups[0], HasSubstr("SLOT1_"));
  EXPECT_THAT(backups[0], HasSubstr("_i1002"));
}

// Writer A holds the bridge from its read to its write; writer B (in this process) tries all the
// time to get in. B gets the bridge only after A's write and builds on A's record, so neither
// change is lost.
TEST_F(IdentityTest, TwoWritersOnOneBridgeNeverLoseAnUpdate) {
  Emulate(1);
  cli::EnsureCliLogger();
  const ScopedEnv device("ZEBL_DEVICE_DIR", world_.Emulator().DeviceDir().c_str());
  const ScopedEnv state("XDG_STATE_HOME", (world_.Root() + "/xdg-state").c_str());
  ASSERT_EQ(world_.Emulator().Ctl({"delay", "0", "50"}).exitCode, 0);
  std::vector<cli::BridgeInfo> bridges;
  std::string error;
  ASSERT_TRUE(cli::ListBridges(bridges, error)) << error;
  ASSERT_EQ(bridges.size(), 1u);
  const cli::BridgeInfo target = bridges[0];

  const auto a =
      world_.Start({"write", File("a.json", kEmptyFile), "--set", "PowerConsumption=124"});
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return OpenNow(0); }));

  cli::WriteResult b;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool wrote = false;
  while (!wrote && std::chrono::steady_clock::now() < end) {
    cli::OpenBridge bridge;
    ChipConfiguration before;
    if (!cli::OpenIdentity(target.path, target.instance, bridge, error) ||
        !cli::ReadOnce(bridge, before, error)) {
      // Often enough to find any moment at which A has let go of the bridge.
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      continue;
    }
    ChipConfiguration mine = before;
    const DescriptorTexts texts = ReadStringDescriptors(before);
    ASSERT_TRUE(BuildStringDescriptors(mine, TextUpToFirstZero(texts.manufacturer),
                                       TextUpToFirstZero(texts.description), u"WRITERB"));
    cli::WriteRequest request;
    request.record = mine;
    b = cli::VerifiedWriteOn(bridge, before, request);
    wrote = true;
  }
  ASSERT_TRUE(wrote) << "writer B never got the bridge";
  const CommandResult ra = a->Finish();
  ASSERT_EQ(world_.Emulator().Ctl({"delay", "0", "0"}).exitCode, 0);

  const ChipConfiguration stored = Stored(0);
  EXPECT_EQ(stored.PowerConsumption, 124) << "writer A's change was lost";
  EXPECT_EQ(Serial(stored), "WRITERB") << "writer B's change was lost";
  EXPECT_EQ(b.outcome, cli::WriteOutcome::Verified) << b.error;
  // A either verified its record or, when B got in before A's read-back, says that it could
  // not (exit 3): never a failure to write and never a success for what the bridge lost.
  EXPECT_TRUE(ra.exitCode == 0 || ra.exitCode == 3) << ra.out << ra.err;
}

// Two boards with the factory serial number: each restore takes its own bridge's backup, and a
// bridge whose instance has no backup is not given the other one's.
TEST_F(IdentityTest, RestoreWithTwoBridgesOfOneSerialTakesEachBridgesOwnBackup) {
  Emulate(2);
  Name(0, u"000000000001", u"Board zero");
  Name(1, u"000000000001", u"Board one");
  const std::string empty = File("e.json", kEmptyFile);
  CommandResult r = world_.Run({"write", "--index", "0", empty, "--set", "PowerConsumption=111"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a later backup stamp
  r = world_.Run({"write", "--index", "1", empty, "--set", "PowerConsumption=222"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(world_.Backups().size(), 2u);

  r = world_.Run({"restore", "--index", "0"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("the newest backup of device-instance number 1001"));
  EXPECT_THAT(r.out, HasSubstr("_i1001.json"));
  EXPECT_EQ(Description(Stored(0)), "Board zero");
  EXPECT_NE(Stored(0).PowerConsumption, 111);
  EXPECT_EQ(Stored(1).PowerConsumption, 222);

  r = world_.Run({"restore", "--index", "1"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("_i1002.json"));
  EXPECT_EQ(Description(Stored(1)), "Board one");
  EXPECT_NE(Stored(1).PowerConsumption, 222);

  // Without a backup of its own instance, the serial number is not enough while another
  // attached bridge carries it: refused, nothing written.
  for (const std::string& name : world_.Backups()) {
    if (name.find("_i1001") != std::string::npos)
      std::filesystem::remove(world_.BackupDir() + "/" + name);
  }
  const std::string before = world_.Dump(0);
  r = world_.Run({"restore", "--index", "0"});
  EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("no backup of device-instance number 1001"));
  EXPECT_THAT(r.err, HasSubstr("is not this bridge's alone"));
  EXPECT_EQ(world_.Dump(0), before);
}

// SIGINT during the write: the backup's path is out before anything was sent, the call in
// flight completes, the command says what the bridge holds and exits 130.
TEST_F(IdentityTest, AnInterruptDuringTheWriteSaysTheBridgesStateAndTheBackup) {
  Emulate(1);
  const std::string before = world_.Dump(0);
  ASSERT_EQ(world_.Emulator().Ctl({"delay", "0", "300"}).exitCode, 0);
  const auto cli =
      world_.Start({"write", File("p.json", kEmptyFile), "--set", "PowerConsumption=124"});
  ASSERT_NE(cli, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return !world_.Backups().empty(); }));
  ASSERT_GT(cli->Pid(), 0);
  ASSERT_EQ(::kill(cli->Pid(), SIGINT), 0);
  const CommandResult r = cli->Finish();
  ASSERT_EQ(world_.Emulator().Ctl({"delay", "0", "0"}).exitCode, 0);

  EXPECT_EQ(r.exitCode, 130) << r.out << r.err;
  const std::string backup = world_.BackupDir() + "/" + world_.Backups().at(0);
  EXPECT_THAT(r.out, HasSubstr("backup: " + backup));
  EXPECT_THAT(r.err, HasSubstr("interrupted"));
  if (r.err.find("unchanged") != std::string::npos) {
    EXPECT_EQ(world_.Dump(0), before);
  } else {
    EXPECT_THAT(r.err, HasSubstr("unknown: interrupted after the write"));
    EXPECT_THAT(r.err, HasSubstr(backup));
    // The one write that was sent completed before the command ended.
    EXPECT_EQ(Stored(0).PowerConsumption, 124);
  }
}

}  // namespace
}  // namespace kl80x::test
