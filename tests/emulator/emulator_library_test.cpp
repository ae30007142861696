// SPDX-License-Identifier: MIT
// The device access library end to end: its XQ_ entries through the emulated port against a
// real emulator process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "harness.h"
#include "kl80x/bridgelib/xq.h"
#include "kl80x/log/format.h"
#include "kl80x/port/emulated_port.h"
#include "kl80x/test/spawn.h"

namespace kl80x::test {
namespace {

using namespace std::chrono_literals;

// Drives the XQ_ entries against an emulator running as its own process, with requests going
// through an emulated port installed by SetActivePort. Tests start the emulator with the options
// they need, open a handle through the library, change the bridge from the side with control
// commands such as unplug, delay or set, and check the status the library returns. The port exists
// before the emulator does, so a test must call Start before it expects a bridge. Handles belong
// to the port active when they were opened, so a change of port has to come before the open.
class LibraryThroughEmulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without an
    // emulator to start.
    ASSERT_FALSE(EmulatorPath().empty());
    emu_ = std::make_unique<EmulatorProcess>(root_.Path());
    UsePort(3000ms);
  }
  // The active port is a raw pointer into port_, so it is cleared before the fixture's members are
  // destroyed.
  void TearDown() override { port::SetActivePort(nullptr); }

  // Detaches the old port first: assigning port_ destroys it, and the active pointer would dangle
  // until the new one is set.
  void UsePort(std::chrono::milliseconds bound) {
    port::SetActivePort(nullptr);
    port_ = port::MakeEmulatedPort({emu_->DeviceDir(), bound});
    port::SetActivePort(port_.get());
  }

  // A failed open is recorded without ending the test and gives null, so callers assert on the
  // handle before using it.
  static DeviceHandle Open(std::uintptr_t position = 0) {
    DeviceHandle h = nullptr;
    const BridgeStatus s = XQ_Open(PositionArgument(position), OpenByIndex, &h);
    EXPECT_EQ(s, status::Ok);
    return s == status::Ok ? h : nullptr;
  }

  // The count starts at 99 so that a call reporting Ok without writing it cannot pass for 0 or 1
  // bridges.
  static std::uint32_t Count() {
    std::uint32_t n = 99;
    EXPECT_EQ(XQ_QueryDevices(&n, nullptr, QueryCount), status::Ok);
    return n;
  }

  // The refresh has to come first, because its count sizes the buffer. The copy then sets n to
  // what it filled in, and the result is cut to that.
  static std::vector<DeviceListEntry> List() {
    std::uint32_t n = 0;
    EXPECT_EQ(XQ_RefreshDeviceList(&n), status::Ok);
    std::vector<DeviceListEntry> entries(n);
    EXPECT_EQ(XQ_CopyDeviceList(entries.data(), &n), status::Ok);
    entries.resize(n);
    return entries;
  }

  // Members are destroyed in reverse order: the port, then the emulator, then the directory that
  // both use.
  TempDir root_;
  std::unique_ptr<EmulatorProcess> emu_;
  std::unique_ptr<port::DriverPort> port_;
};

TEST_F(LibraryThroughEmulatorTest, AFullReadCycle) {
  ASSERT_TRUE(emu_->Start());
  EXPECT_EQ(Count(), 1u);
  DeviceHandle h = Open();
  ASSERT_NE(h, nullptr);
  std::uint32_t firmware = 0, driver = 0, library = 0;
  EXPECT_EQ(XQ_GetFirmwareVersion(h, &firmware), status::Ok);
  EXPECT_EQ(firmware, 0x0103u);
  EXPECT_EQ(XQ_GetDriverVersion(h, &driver), status::Ok);
  EXPECT_EQ(driver, 0x00010005u);
  EXPECT_EQ(XQ_GetLibraryVersion(&library), status::Ok);
  ChipConfiguration record;
  ZeroFill(record);
  ASSERT_EQ(XQ_GetChipConfiguration(h, &record), status::Ok);
  ChipConfiguration expected = DefaultConfiguration();
  // This field reports the state of the flash at the time of the read, so it is set apart from the
  // other default values before comparing.
  expected.FlashEEPROMDetection = kCustomConfigInvalid;
  EXPECT_EQ(record, expected) << "a fresh bridge runs its default configuration";
  std::uint16_t vid = 0, pid = 0;
  EXPECT_EQ(XQ_GetVIDPID(h, &vid, &pid), status::Ok);
  EXPECT_EQ(vid, 0x3C5A);
  EXPECT_EQ(pid, 0x7A31);
  EXPECT_EQ(XQ_Release(h), status::Ok);
  // Checks the release from the emulator's side, not just by the library's status.
  EXPECT_NE(emu_->Ctl({"list"}).out.find("open=no"), std::string::npos);
}

// The bridge itself tells its instance number at the open: a path opened under another bridge's
// number is refused without a scan, and a path that is gone is NoDevice, not OpenFailed.
TEST_F(LibraryThroughEmulatorTest, OpenByPathTakesTheBridgesOwnWordForItsInstance) {
  ASSERT_TRUE(emu_->Start({"--bridges", "2"}));
  std::uint32_t n = 0;
  ASSERT_EQ(XQ_RefreshDeviceList(&n), status::Ok);
  ASSERT_EQ(n, 2u);
  DeviceIdentity ids[2];
  std::uint32_t copied = 0;
  ASSERT_EQ(XQ_CopyDeviceIdentities(nullptr, ids, 2, &copied, nullptr), status::Ok);
  ASSERT_EQ(copied, 2u);
  DeviceHandle h = nullptr;
  EXPECT_EQ(XQ_OpenByPath(ids[0].DevicePath, ids[1].DeviceInstance, &h), status::NoDevice);
  EXPECT_EQ(h, nullptr);
  ASSERT_EQ(XQ_OpenByPath(ids[1].DevicePath, ids[1].DeviceInstance, &h), status::Ok);
  DeviceIdentity got;
  ASSERT_EQ(XQ_GetDeviceIdentity(h, &got), status::Ok);
  EXPECT_EQ(got.DeviceInstance, ids[1].DeviceInstance);
  EXPECT_EQ(XQ_Release(h), status::Ok);
  // Unplugged only after the release, so the refusal below comes from the missing path and not
  // from a session still open.
  ASSERT_EQ(emu_->Ctl({"unplug", "1"}).exitCode, 0);
  EXPECT_EQ(XQ_OpenByPath(ids[1].DevicePath, ids[1].DeviceInstance, &h), status::NoDevice);
}

TEST_F(LibraryThroughEmulatorTest, ABridgeHeldByAnotherProcessCannotBeOpened) {
  ASSERT_TRUE(emu_->Start());
  // Two pipes fix the order: the child reports its open, the parent checks the conflict, and only
  // then is the child told to release.
  int toParent[2], toChild[2];
  ASSERT_EQ(::pipe(toParent), 0);
  ASSERT_EQ(::pipe(toChild), 0);
  const pid_t child = ForkChild([&] {
    DeviceHandle h = nullptr;
    const char opened = XQ_Open(PositionArgument(0), OpenByIndex, &h) == status::Ok ? 'y' : 'n';
    [[maybe_unused]] ssize_t w = ::write(toParent[1], &opened, 1);
    char go = 0;
    // Blocks with the handle still open, which keeps the bridge taken during the parent's checks.
    [[maybe_unused]] ssize_t r = ::read(toChild[0], &go, 1);
    return opened == 'y' && XQ_Release(h) == status::Ok ? 0 : 1;
  });
  ASSERT_GT(child, 0);
  char opened = 0;
  ASSERT_EQ(::read(toParent[0], &opened, 1), 1);
  ASSERT_EQ(opened, 'y');

  DeviceHandle h = nullptr;
  EXPECT_EQ(XQ_Open(PositionArgument(0), OpenByIndex, &h), status::OpenFailed);
  const auto entries = List();
  ASSERT_EQ(entries.size(), 1u);
  // A bridge held elsewhere stays in the list with the Opened flag, an unknown type and OpenState
  // 0. An identified bridge has OpenState 1 and one whose probe failed has 2.
  EXPECT_EQ(entries[0].Flags, Opened);
  EXPECT_EQ(entries[0].Type, kUnknownChip);
  EXPECT_EQ(entries[0].OpenState, 0u);

  ASSERT_EQ(::write(toChild[1], "g", 1), 1);
  // The child exits after its release, so waiting for it makes the open below free of a race.
  EXPECT_EQ(WaitForExit(child), 0);
  for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) ::close(fd);

  h = Open();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(XQ_Release(h), status::Ok);
}

TEST_F(LibraryThroughEmulatorTest, UnplugDuringASessionGivesDisconnected) {
  ASSERT_TRUE(emu_->Start());
  DeviceHandle h = Open();
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(emu_->Ctl({"unplug", "0"}).exitCode, 0);
  ChipConfiguration record;
  EXPECT_EQ(XQ_GetChipConfiguration(h, &record), status::Disconnected);
  std::uint32_t firmware = 0;
  EXPECT_EQ(XQ_GetFirmwareVersion(h, &firmware), status::Disconnected);
  // A handle whose bridge is gone must still be released, and that gives Ok.
  EXPECT_EQ(XQ_Release(h), status::Ok);
  EXPECT_EQ(Count(), 0u);
}

TEST_F(LibraryThroughEmulatorTest, AReplyBeyondTheBoundGivesTimedOut) {
  // Replaces the 3000 ms port before the open. The reply delay of 800 ms then lies well past the
  // 250 ms bound.
  UsePort(250ms);
  ASSERT_TRUE(emu_->Start());
  DeviceHandle h = Open();
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(emu_->Ctl({"delay", "0", "800"}).exitCode, 0);
  ChipConfiguration record;
  EXPECT_EQ(XQ_GetChipConfiguration(h, &record), status::TimedOut);
  ASSERT_EQ(emu_->Ctl({"delay", "0", "0"}).exitCode, 0);
  EXPECT_EQ(XQ_Release(h), status::Ok);
}

// The requests bridge 0 has answered, as the emulator's list shows them.
std::uint32_t Served(const EmulatorProcess& emu) {
  // Takes the first match, which is bridge 0's line. The 8 skips " served=" itself, and stoul
  // stops at the first character that is no digit. Without a match the result is 0.
  const std::string list = emu.Ctl({"list"}).out;
  const std::size_t at = list.find(" served=");
  return at == std::string::npos ? 0 : static_cast<std::uint32_t>(std::stoul(list.substr(at + 8)));
}

// A window that closes during an open on a slow or silent bridge must not wait for every one of
// the open's requests.
TEST_F(LibraryThroughEmulatorTest, AnOpenToldToStopSendsNoFurtherRequest) {
  ASSERT_TRUE(emu_->Start());
  DeviceHandle h = Open();  // a whole open, to count its requests
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(XQ_Release(h), status::Ok);
  const std::uint32_t wholeOpen = Served(*emu_);
  // The checks below need this minimum. If the stop comes after one reply and one more completes,
  // the stopped open used 2 requests, which is less than a whole open only when that takes 3 or
  // more.
  ASSERT_GE(wholeOpen, 3u);

  ASSERT_EQ(emu_->Ctl({"delay", "0", "300"}).exitCode, 0);  // each reply late, inside the bound
  // Atomic because the opener thread reads it while this one writes. The plain result and stopped
  // are read only after the join.
  std::atomic<bool> stop{false};
  BridgeStatus result = status::Ok;
  DeviceHandle stopped = nullptr;
  std::thread opener([&] { result = XQ_Open(PositionArgument(0), OpenByIndex, &stopped, &stop); });
  // Told to stop once the bridge has answered the open's first request.
  std::uint32_t atStop = wholeOpen;
  // Polls for up to 500 rounds of 10 ms. The count stays at wholeOpen until the first delayed
  // reply has gone out.
  for (int i = 0; i < 500 && atStop == wholeOpen; ++i) {
    std::this_thread::sleep_for(10ms);
    atStop = Served(*emu_);
  }
  stop = true;
  // Joined before any fatal assertion: returning with a joinable std::thread would terminate the
  // process.
  opener.join();
  ASSERT_GT(atStop, wholeOpen) << "the bridge never answered";
  EXPECT_EQ(result, status::Aborted);
  EXPECT_EQ(stopped, nullptr);
  const std::uint32_t after = Served(*emu_);
  EXPECT_LE(after, atStop + 1) << "only the request in flight when told may complete";
  EXPECT_LT(after - wholeOpen, wholeOpen);
  EXPECT_NE(emu_->Ctl({"list"}).out.find("open=no"), std::string::npos) << "released";

  // A stop flag left clear changes nothing.
  ASSERT_EQ(emu_->Ctl({"delay", "0", "0"}).exitCode, 0);
  stop = false;
  ASSERT_EQ(XQ_Open(PositionArgument(0), OpenByIndex, &h, &stop), status::Ok);
  EXPECT_EQ(XQ_Release(h), status::Ok);
}

TEST_F(LibraryThroughEmulatorTest, WriteAndEraseRestartTheBridge) {
  // The write below changes the identity, so the driver must bind any pair or the bridge would not
  // come back. The 200 ms restart leaves time to see it away.
  ASSERT_TRUE(emu_->Start({"--restart-ms", "200", "--gpio-strapped", "--bind-identity", "any"}));
  DeviceHandle h = Open();
  ASSERT_NE(h, nullptr);
  ChipConfiguration custom = CustomRecord(0x1234, 0x5678, u"LIB7");
  custom.OptionalFeatureSupport |= 0x0C00;  // the library clears these on the way
  ASSERT_EQ(XQ_SetChipConfiguration(h, &custom), status::Ok);
  EXPECT_EQ(custom.OptionalFeatureSupport & 0x0C00, 0) << "the reply is the record stored";
  EXPECT_EQ(XQ_Release(h), status::Ok);
  EXPECT_EQ(Count(), 0u) << "away while it restarts";
  // The count alone would not do: it is meaningful only when the query itself returned Ok.
  ASSERT_TRUE(WaitUntil([] {
    std::uint32_t n = 0;
    return XQ_QueryDevices(&n, nullptr, QueryCount) == status::Ok && n == 1;
  }));

  h = Open();
  ASSERT_NE(h, nullptr);
  std::uint16_t vid = 0, pid = 0;
  EXPECT_EQ(XQ_GetVIDPID(h, &vid, &pid), status::Ok);
  EXPECT_EQ(vid, 0x1234);
  EXPECT_EQ(pid, 0x5678);
  ChipConfiguration record;
  ASSERT_EQ(XQ_GetChipConfiguration(h, &record), status::Ok);
  EXPECT_EQ(record.FlashEEPROMDetection, kCustomConfigUsed);
  // A null record erases the flash, so the next start runs the default chosen by the GPIO levels.
  ASSERT_EQ(XQ_SetChipConfiguration(h, nullptr), status::Ok);
  EXPECT_EQ(XQ_Release(h), status::Ok);
  ASSERT_TRUE(WaitUntil([] {
    std::uint32_t n = 0;
    return XQ_QueryDevices(&n, nullptr, QueryCount) == status::Ok && n == 1;
  }));

  h = Open();
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(XQ_GetChipConfiguration(h, &record), status::Ok);
  EXPECT_EQ(record.FlashEEPROMDetection, kCustomConfigInvalid | kGpioInputUsed);
  EXPECT_EQ(record.FIFOMode, 0) << "GPIO levels 0, 0: 190 Mode";
  EXPECT_EQ(record.ChannelConfig, 2) << "1 Channel";
  EXPECT_EQ(XQ_GetVIDPID(h, &vid, &pid), status::Ok);
  EXPECT_EQ(vid, 0x3C5A);
  EXPECT_EQ(XQ_Release(h), status::Ok);
}

TEST_F(LibraryThroughEmulatorTest, DeviceListShowsChipTypeSpeedAndIdentity) {
  const std::string file = root_.Path() + "/s.json";
  std::ofstream(file) << R"({"bridges": [{"variant": 801, "bcdUSB": "0x0320"},
                                         {"variant": 800, "bcdUSB": "0x0210"},
                                         {"variant": 800, "bcdUSB": "0x0200"},
                                         {"variant": 801}]})";
  ASSERT_TRUE(emu_->Start({"--scenario", file, "--bind-identity", "any"}));
  ASSERT_EQ(emu_->Ctl({"fail-register", "2", "on"}).exitCode, 0);  // type from idProduct
  ASSERT_EQ(emu_->Ctl({"fail-info", "3", "on"}).exitCode, 0);      // identification fails

  auto entries = List();
  ASSERT_EQ(entries.size(), 4u);
  // Speed flags follow bcdUSB: 0x0320 gives Usb3, 0x0210 gives Usb2, 0x0200 gives neither. The ID
  // holds the vendor in its upper 16 bits and the product in the lower. The last bridge keeps its
  // speed flag although its type and ID stay 0.
  const struct {
    std::uint32_t flags, type, id;
  } expected[] = {
      {Usb3, 801, 0x3C5A7A31}, {Usb2, 800, 0x3C5A7A30}, {0, 800, 0x3C5A7A30}, {Usb3, 0, 0}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(entries[i].Flags, expected[i].flags) << i;
    EXPECT_EQ(entries[i].Type, expected[i].type) << i;
    EXPECT_EQ(entries[i].ID, expected[i].id) << i;
    EXPECT_EQ(entries[i].OpenState, 1u) << i;
    EXPECT_EQ(entries[i].xqHandle, nullptr) << i;
  }
  EXPECT_STREQ(entries[0].SerialNumber, "000000000001");
  EXPECT_STREQ(entries[0].Description, "TORV SuperSpeed-FIFO Bridge");

  // With the register unreadable, an unknown product identifier leaves the type unknown.
  const ChipConfiguration custom = CustomRecord(0x1234, 0x4321, u"ODD");
  std::string hex;
  for (std::uint8_t b : Serialize(custom)) hex += Format("%02X", b);
  ASSERT_EQ(emu_->Ctl({"set", "2", "record", hex}).exitCode, 0);
  // Fails bridge 1's next Probe request once with error 31, so the list below meets it during its
  // own scan.
  ASSERT_EQ(emu_->Ctl({"fail", "1", "Probe", "1", "31"}).exitCode, 0);
  entries = List();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[1].OpenState, 2u) << "its probe failed";
  EXPECT_EQ(entries[2].Type, kUnknownChip);
  EXPECT_EQ(entries[2].ID, 0x12344321u);
  EXPECT_STREQ(entries[2].SerialNumber, "ODD");

  // Opened by its serial number, through string descriptor 3.
  DeviceHandle h = nullptr;
  ASSERT_EQ(XQ_Open("ODD", OpenBySerialNumber, &h), status::Ok);
  std::uint16_t vid = 0;
  // The product pointer may be null when only the vendor is wanted.
  EXPECT_EQ(XQ_GetVIDPID(h, &vid, nullptr), status::Ok);
  EXPECT_EQ(vid, 0x1234);
  EXPECT_EQ(XQ_Release(h), status::Ok);
}

}  // namespace
}  // namespace kl80x::test
