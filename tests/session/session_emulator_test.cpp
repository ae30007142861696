// The device session against a real emulator process through the library's default port: a
// write comes back from the chip after its restart, and an erase brings back the default
// configuration.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kl80x/session/session.h"
#include "log_capture.h"

extern char** environ;

namespace kl80x {
namespace {

using testing::Concat;
using testing::D;
using testing::DumpOf;
using testing::Lines;
using testing::U;

constexpr auto kStartBound = std::chrono::seconds(20);
constexpr auto kRestartBound = std::chrono::seconds(20);
constexpr int kRestartMs = 300;

std::uint32_t AttachedBridges() {
  std::uint32_t n = 0;
  if (XQ_QueryDevices(&n, nullptr, QueryCount) != status::Ok) return 0;
  return n;
}

// Polls the bridge count until it is `want`, at most `bound`.
bool WaitForBridges(std::uint32_t want, std::chrono::steady_clock::duration bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (AttachedBridges() != want) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// One emulator process serving one bridge in a private device directory, with its flash in a
// private state directory. The library's default port finds it through ZEBL_DEVICE_DIR.
class Emulator {
 public:
  bool Start(std::string& why) {
    const char* exe = std::getenv("KL80X_EMULATOR");
#ifdef KL80X_EMULATOR_PATH
    if (!exe || !*exe) exe = KL80X_EMULATOR_PATH;
#endif
    if (!exe || !*exe) {
      why = "KL80X_EMULATOR is not set";
      return false;
    }
    char pattern[] = "/tmp/kl80x-session-emu-XXXXXX";
    if (!::mkdtemp(pattern)) {
      why = "no temporary directory";
      return false;
    }
    root_ = pattern;
    const std::string devices = root_ + "/devices";
    const std::string state = root_ + "/state";
    // The emulator creates its state folder private; one open to others would be refused.
    ::setenv("ZEBL_DEVICE_DIR", devices.c_str(), 1);

    const std::string restart = std::to_string(kRestartMs);
    std::vector<std::string> args = {exe,   "--bridges",    "1",    "--state",
                                     state, "--restart-ms", restart};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = root_ + "/emulator.out";
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int rc = ::posix_spawn(&pid_, exe, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      why = "the emulator could not be started";
      return false;
    }
    if (!WaitForBridges(1, kStartBound)) {
      why = "the emulator's bridge did not appear";
      return false;
    }
    return true;
  }

  ~Emulator() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    ::unsetenv("ZEBL_DEVICE_DIR");
    if (!root_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(root_, ignored);
    }
  }

 private:
  pid_t pid_ = -1;
  std::string root_;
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

TEST(SessionOnEmulator, WriteReadBackEraseReadDefault) {
  Emulator emulator;
  std::string why;
  ASSERT_TRUE(emulator.Start(why)) << why;

  ChipConfiguration written = DefaultConfiguration();
  ASSERT_TRUE(
      BuildStringDescriptors(written, u"Session Test", u"Emulated bridge", u"SN0123456789"));
  written.PowerConsumption = 500;
  written.OptionalFeatureSupport |= 0x0C00;  // cleared by the library before sending
  ChipConfiguration sent = written;
  ClearBitsClearedOnSet(sent);

  // Write, and the chip's restart.
  {
    testing::LogCapture log;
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
    testing::LogCapture log;
    ChipConfiguration got{};
    std::atomic<std::uint32_t> firmware{0};
    EXPECT_TRUE(CheckConnectedDevices());
    ASSERT_TRUE(ReadConfigureSettings(&got, firmware));
    EXPECT_EQ(firmware.load(), 0x0103u);
    ChipConfiguration expected = sent;
    expected.FlashEEPROMDetection = kCustomConfigUsed;
    EXPECT_EQ(Serialize(got), Serialize(expected));
    EXPECT_LOGGED(log, ReadLines(expected));
  }

  // Erase, and the chip's restart.
  {
    testing::LogCapture log;
    EXPECT_TRUE(CheckConnectedDevices());
    EXPECT_TRUE(WriteConfigureSettings(nullptr));
    EXPECT_LOGGED(
        log, (Lines{{D, "SendData"}, {D, "\tWriteConfigureSettings SUCCESSFUL!"}, {D, "\n\n"}}));
  }
  WaitForRestart();
  if (HasFatalFailure()) return;

  // The erased record is invalid, so the firmware runs its default configuration.
  {
    testing::LogCapture log;
    ChipConfiguration got{};
    std::atomic<std::uint32_t> firmware{0};
    EXPECT_TRUE(CheckConnectedDevices());
    ASSERT_TRUE(ReadConfigureSettings(&got, firmware));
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
