// SPDX-License-Identifier: MIT
// The verified write as other programs call it: in-process, on the library's default port, against
// an emulator process, selecting bridges by their device-instance numbers.
#include "kl80x/cli/verified_write.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "kl80x/cli/cli_logger.h"
#include "kl80x/log/format.h"
#include "kl80x/test/emulator_process.h"
#include "kl80x/test/scoped_env.h"
#include "kl80x/test/temp_dir.h"

namespace kl80x::cli {
namespace {

// Runs VerifiedWrite from start to finish against an emulator process with two bridges, instances
// 1001 and 1002. Each test fills a WriteRequest with a selector and usually a record, then checks
// the outcome, the error, the backup path and the records read before and after. The serial number
// marks which record a bridge holds, so most checks compare it as UTF-8 text cut at the first zero
// unit. The fixture sets up the emulator and environment anew for each test.
std::string Serial(const ChipConfiguration& r) {
  return ToUtf8(TextUpToFirstZero(ReadStringDescriptors(r).serialNumber));
}

// The serial may have 1 to 15 units; outside that, BuildStringDescriptors returns false and leaves
// the text area zero. The check is an EXPECT because a gtest ASSERT cannot be used in a function
// that returns a value.
ChipConfiguration WithSerial(std::u16string_view serial) {
  ChipConfiguration r = DefaultConfiguration();
  EXPECT_TRUE(BuildStringDescriptors(r, u"TORV", u"TORV SuperSpeed-FIFO Bridge", serial));
  return r;
}

class CountingProgress final : public Progress {
 public:
  // The line is copied into a string, since a view need not outlive the call.
  void Status(std::string_view line) override { lines.emplace_back(line); }
  void Done() override { ++done; }
  std::vector<std::string> lines;
  int done = 0;
};

class VerifiedWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process's logger exists before any thread logs through it.
    EnsureCliLogger();
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs without its
    // emulator.
    ASSERT_TRUE(emulator_.Start({"--bridges", "2", "--restart-ms", "150"}));
  }
  // The order of these members matters: they are built from top to bottom and destroyed in
  // reverse. The emulator needs the directory's path, and device_ needs the emulator's device
  // directory.
  test::TempDir root_;
  test::EmulatorProcess emulator_{root_.Path()};
  test::ScopedEnv device_{"ZEBL_DEVICE_DIR", emulator_.DeviceDir().c_str()};
  test::ScopedEnv state_{"XDG_STATE_HOME", (root_.Path() + "/xdg-state").c_str()};
};

TEST_F(VerifiedWriteTest, WritesTheBridgeWithThatInstanceAndReportsBeforeAndAfter) {
  WriteRequest request;
  request.selector = Selector{Selector::Kind::Instance, 1002, ""};
  request.record = WithSerial(u"INST2");
  CountingProgress progress;
  request.progress = &progress;
  const WriteResult result = VerifiedWrite(request);
  ASSERT_EQ(result.outcome, WriteOutcome::Verified) << result.error;
  EXPECT_EQ(ExitCodeOf(result.outcome), 0);
  EXPECT_EQ(result.error, "");
  EXPECT_EQ(result.instance, 1002u);
  // The last path component joins a zero-based index and the instance number, so the second bridge
  // is 0001-i1002.
  EXPECT_EQ(result.path.substr(result.path.rfind('/') + 1), "0001-i1002");
  ASSERT_TRUE(result.before && result.after);
  EXPECT_EQ(Serial(*result.before), "000000000001");
  EXPECT_EQ(Serial(*result.after), "INST2");
  // The record was sent with this byte at 0, so the flag in the record read back comes from the
  // bridge.
  EXPECT_EQ(result.after->FlashEEPROMDetection & kCustomConfigUsed, kCustomConfigUsed);
  EXPECT_TRUE(std::filesystem::exists(result.backupPath)) << result.backupPath;
  // One status line for the read before the write, one for the restart and the read-back.
  EXPECT_EQ(progress.done, 2);
  ASSERT_FALSE(progress.lines.empty());
  // Searching backwards from position 0 can match at the start alone, which makes this a prefix
  // test.
  EXPECT_EQ(progress.lines.front().rfind("reading the bridge with device-instance number 1002 ", 0),
            0u)
      << progress.lines.front();

  // The other bridge was not touched.
  ChipConfiguration other;
  OpenBridge bridge;
  std::string error;
  RealSleeper sleeper;
  ASSERT_TRUE(
      ReadWithRetry(Selector{Selector::Kind::Instance, 1001, ""}, 0, other, sleeper, error, bridge))
      << error;
  EXPECT_EQ(Serial(other), "000000000001");
}

TEST_F(VerifiedWriteTest, TwoBridgesAtOnceOnTwoThreads) {
  WriteResult results[2];
  std::thread threads[2];
  for (int i = 0; i < 2; ++i) {
    // The index is captured by value because the loop changes i while the thread runs. Each thread
    // writes to its own element of results, so no lock is needed.
    threads[i] = std::thread([&results, i] {
      WriteRequest request;
      request.selector = Selector{Selector::Kind::Instance, 1001u + static_cast<unsigned>(i), ""};
      request.record = WithSerial(i == 0 ? u"THREAD0" : u"THREAD1");
      results[i] = VerifiedWrite(request);
    });
  }
  // Both threads must finish before results is read, and the checks stay on the main thread.
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(results[i].outcome, WriteOutcome::Verified) << results[i].error;
    ASSERT_TRUE(results[i].after);
    EXPECT_EQ(Serial(*results[i].after), i == 0 ? "THREAD0" : "THREAD1");
  }
  // Writes that overlap in time must still get separate backup files.
  EXPECT_NE(results[0].backupPath, results[1].backupPath);
}

TEST_F(VerifiedWriteTest, AnEraseIsConfirmedByTheDefaultConfiguration) {
  WriteRequest write;
  write.selector = Selector{Selector::Kind::Instance, 1001, ""};
  write.record = WithSerial(u"ERASEME");
  ASSERT_EQ(VerifiedWrite(write).outcome, WriteOutcome::Verified);
  // With no record set, the request is an erase.
  WriteRequest erase;
  erase.selector = write.selector;
  erase.backup = false;
  const WriteResult result = VerifiedWrite(erase);
  ASSERT_EQ(result.outcome, WriteOutcome::Verified) << result.error;
  EXPECT_EQ(result.backupPath, "");
  ASSERT_TRUE(result.after);
  // A cleared flag shows that the bridge runs its default configuration again, where a write
  // leaves the flag set.
  EXPECT_EQ(result.after->FlashEEPROMDetection & kCustomConfigUsed, 0);
  EXPECT_EQ(Serial(*result.before), "ERASEME");
}

TEST_F(VerifiedWriteTest, NoBridgeWithThatInstance) {
  WriteRequest request;
  // The fixture's bridges are 1001 and 1002, so 4242 matches neither.
  request.selector = Selector{Selector::Kind::Instance, 4242, ""};
  request.record = WithSerial(u"NONE");
  const WriteResult result = VerifiedWrite(request);
  EXPECT_EQ(result.outcome, WriteOutcome::DeviceFailure);
  EXPECT_EQ(ExitCodeOf(result.outcome), 1);
  EXPECT_NE(result.error.find("no bridge with device-instance number 4242"), std::string::npos)
      << result.error;
  EXPECT_NE(result.error.find("nothing was written"), std::string::npos);
}

}  // namespace
}  // namespace kl80x::cli
