// SPDX-License-Identifier: MIT
// The device session against a real emulator process through the library's default port: a
// write comes back from the chip after its restart, and an erase brings back the default
// configuration.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "kl80x/session/session.h"
#include "kl80x/test/emulator_process.h"
#include "kl80x/test/logged_lines.h"
#include "kl80x/test/scoped_env.h"
#include "kl80x/test/temp_dir.h"

namespace kl80x {
namespace {

using test::Concat;
using test::D;
using test::DumpOf;
using test::Lines;
using test::U;

constexpr auto kStartBound = std::chrono::seconds(20);
constexpr auto kRestartBound = std::chrono::seconds(20);
constexpr int kRestartMs = 300;

std::uint32_t AttachedBridges() {
  std::uint32_t n = 0;
  if (XQ_QueryDevices(&n, nullptr, QueryCount) != status::Ok) return 0;
  return n;
}

// Polls the bridge count until it is `want`, at most `bound`.
bool WaitForBridges(std::uint32_t want, std::chrono::milliseconds bound) {
  return test::WaitUntil([&] { return AttachedBridges() == want; }, bound);
}

// One emulator process serving one bridge in a private device directory, with its flash in a
// private state directory. The library's default port finds it through ZEBL_DEVICE_DIR.
class Emulator {
 public:
  Emulator()
      : process_(root_.Path()), deviceDir_("ZEBL_DEVICE_DIR", process_.DeviceDir().c_str()) {}

  bool Start() {
    return process_.Start({"--bridges", "1", "--restart-ms", std::to_string(kRestartMs)}) &&
           WaitForBridges(1, kStartBound);
  }

  // Ends the emulator as a crash would, leaving its socket files behind.
  void Kill() { process_.Kill(); }
  const std::string& DeviceDirectory() const { return process_.DeviceDir(); }

 private:
  test::TempDir root_;
  test::EmulatorProcess process_;
  test::ScopedEnv deviceDir_;
};

Lines ReadLines(const ChipConfiguration& got) {
  return Concat({Lines{{D, "RecvData"},
                       {U, "Device Firmware Version: 0x0103"},
                       {U, "ZEBL Driver Version: 0x00010005"},
                       {U, "ZEBL Library Version: 0x01030008"},
                       {U, ""},
                       {D, "\tReadConfigureSettings SUCCESSFUL!"},
                       {U, "READ CONFIGURATION"}},
                 DumpOf(got), Lines{{U, ""}, {D, ""}}});
}

// After a write or an erase the chip restarts: it leaves, then comes back running what it stored.
void WaitForRestart() {
  ASSERT_TRUE(WaitForBridges(0, kRestartBound)) << "the bridge did not restart";
  ASSERT_TRUE(WaitForBridges(1, kRestartBound)) << "the bridge did not come back";
}

// Finds the bridge and reads its record through the session, as the window's Read does.
bool ReadChip(ChipConfiguration& got, std::uint32_t& firmware) {
  std::atomic<std::uint32_t> reported{0};
  EXPECT_TRUE(CheckConnectedDevices());
  const bool read = ReadConfigureSettings(&got, reported);
  firmware = reported.load();
  return read;
}

TEST(SessionOnEmulator, BridgesOfAKilledEmulatorAreGone) {
  Emulator emulator;
  ASSERT_TRUE(emulator.Start()) << "the emulator or its bridge did not come up";
  emulator.Kill();

  std::size_t leftBehind = 0;
  std::error_code ignored;
  for (const auto& folder :
       std::filesystem::directory_iterator(emulator.DeviceDirectory(), ignored))
    if (folder.is_directory())
      for (const auto& entry : std::filesystem::directory_iterator(folder.path(), ignored))
        leftBehind += entry.is_socket() ? 1 : 0;
  ASSERT_GE(leftBehind, 1u) << "SIGKILL leaves the socket files";

  EXPECT_EQ(AttachedBridges(), 0u);
  std::uint32_t count = 99;
  EXPECT_EQ(XQ_RefreshDeviceList(&count), status::Ok);
  EXPECT_EQ(count, 0u);
  test::LogCapture log;
  EXPECT_FALSE(CheckConnectedDevices());
}

TEST(SessionOnEmulator, WriteReadBackEraseReadDefault) {
  Emulator emulator;
  ASSERT_TRUE(emulator.Start()) << "the emulator or its bridge did not come up";

  ChipConfiguration written = DefaultConfiguration();
  ASSERT_TRUE(
      BuildStringDescriptors(written, u"Session Test", u"Emulated bridge", u"SN0123456789"));
  written.PowerConsumption = 500;
  written.OptionalFeatureSupport |= 0x0C00;  // cleared by the library before sending
  ChipConfiguration sent = written;
  ClearBitsClearedOnSet(sent);

  // Write, and the chip's restart.
  {
    test::LogCapture log;
    ChipConfiguration record = written;
    EXPECT_TRUE(CheckConnectedDevices());
    EXPECT_TRUE(WriteConfigureSettings(&record));
    EXPECT_LOGGED(
        log, Concat({Lines{{D, "SendData"}, {U, "WRITE CONFIGURATION"}}, DumpOf(written),
                     Lines{{U, ""}, {D, "\tWriteConfigureSettings SUCCESSFUL!"}, {D, "\n\n"}}}));
  }
  WaitForRestart();
  if (HasFatalFailure()) return;

  // The chip now runs the written record and says so in FlashEEPROMDetection.
  {
    test::LogCapture log;
    ChipConfiguration got{};
    std::uint32_t firmware = 0;
    ASSERT_TRUE(ReadChip(got, firmware));
    EXPECT_EQ(firmware, 0x0103u);
    ChipConfiguration expected = sent;
    expected.FlashEEPROMDetection = kCustomConfigUsed;
    EXPECT_EQ(Serialize(got), Serialize(expected));
    EXPECT_LOGGED(log, ReadLines(expected));
  }

  // Erase, and the chip's restart.
  {
    test::LogCapture log;
    EXPECT_TRUE(CheckConnectedDevices());
    EXPECT_TRUE(WriteConfigureSettings(nullptr));
    EXPECT_LOGGED(
        log, (Lines{{D, "SendData"}, {D, "\tWriteConfigureSettings SUCCESSFUL!"}, {D, "\n\n"}}));
  }
  WaitForRestart();
  if (HasFatalFailure()) return;

  // The erased record is invalid, so the firmware runs its default configuration.
  {
    test::LogCapture log;
    ChipConfiguration got{};
    std::uint32_t firmware = 0;
    ASSERT_TRUE(ReadChip(got, firmware));
    ChipConfiguration expected = DefaultConfiguration();
    expected.ProductID = 0x7A31;  // the KL801's
    expected.FlashEEPROMDetection = got.FlashEEPROMDetection;
    EXPECT_EQ(Serialize(got), Serialize(expected));
    EXPECT_NE(got.FlashEEPROMDetection & kCustomConfigInvalid, 0) << "stored record refused";
    EXPECT_EQ(got.FlashEEPROMDetection & kCustomConfigUsed, 0) << "default running";
    EXPECT_LOGGED(log, ReadLines(got));
  }
}

}  // namespace
}  // namespace kl80x
