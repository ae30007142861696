// SPDX-License-Identifier: MIT
// Bridges coming and going while others enumerate and work, against a real emulator process.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "kl80x/bridgelib/xq.h"
#include "kl80x/port/emulated_port.h"
#include "kl80x/port/wire.h"

namespace kl80x::test {
namespace {

using namespace std::chrono_literals;

// Runs emulator commands against a live process while other threads enumerate, list or open its
// bridges through an emulated port. The fixture starts one emulator per test; two of its tests run
// a worker loop until the main thread has finished plugging and unplugging, then join it and check
// the settled state. The third opens every bridge from its own thread, and a separate test without
// the fixture does the same with configuration writes. Workers report through atomic counters,
// which the main thread judges after the joins.
class HotPlugTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(EmulatorPath().empty());
    emu_ = std::make_unique<EmulatorProcess>(root_.Path());
    port_ = port::MakeEmulatedPort({emu_->DeviceDir(), 3000ms});
    // A fatal failure here makes GoogleTest skip the test body, though TearDown still runs.
    ASSERT_TRUE(emu_->Start());
  }
  // Clears the library's active port while port_ still exists, since fixture members are destroyed
  // only after TearDown.
  void TearDown() override { port::SetActivePort(nullptr); }

  // Plugs five bridges and unplugs three, one command after another.
  void PlugAndUnplug() {
    // All plugs come before the first unplug, so the count climbs from one bridge to six and then
    // falls to three; the workers' limit of 6 rests on this order.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(emu_->Ctl({"plug"}).exitCode, 0);
    for (const char* slot : {"1", "3", "0"}) ASSERT_EQ(emu_->Ctl({"unplug", slot}).exitCode, 0);
  }

  // Members are destroyed in reverse order: the port goes first, then the emulator process, and
  // last the directory it was started on.
  TempDir root_;
  std::unique_ptr<EmulatorProcess> emu_;
  std::unique_ptr<port::DriverPort> port_;
};

TEST_F(HotPlugTest, EnumerationStaysConsistentWhileBridgesComeAndGo) {
  std::atomic<bool> stop{false};
  std::atomic<int> inconsistent{0}, rounds{0};
  std::thread enumerator([&] {
    while (!stop) {
      std::vector<port::InterfaceEntry> entries;
      if (!port_->Enumerate(port::kBridgeInterfaceClass, entries)) {
        ++inconsistent;
        continue;
      }
      for (std::size_t i = 0; i < entries.size(); ++i) {
        // Takes the text after the last slash; with no slash, npos + 1 wraps to 0 and the whole
        // path is used.
        const std::string name = entries[i].devicePath.substr(entries[i].devicePath.rfind('/') + 1);
        const auto parsed = port::wire::ParseInterfaceEntryName(name);
        // Paths must rise strictly, so a duplicate counts as inconsistent just like a wrong order.
        if (!parsed || parsed->instance != entries[i].deviceInstance || entries.size() > 6 ||
            (i > 0 && entries[i - 1].devicePath >= entries[i].devicePath))
          ++inconsistent;
      }
      ++rounds;
    }
  });
  // A failed ASSERT inside the helper returns only from the helper, so the thread below is still
  // stopped and joined.
  PlugAndUnplug();
  stop = true;
  enumerator.join();
  EXPECT_EQ(inconsistent.load(), 0);
  EXPECT_GT(rounds.load(), 0);

  const auto entries = Entries(*port_);
  ASSERT_EQ(entries.size(), 3u);
  // Instances run from 1001 for slot 0, so removing slots 1, 3 and 0 out of 0 to 5 leaves slots 2,
  // 4 and 5: 1003, 1005 and 1006.
  EXPECT_EQ(entries[0].deviceInstance, 1003u);
  EXPECT_EQ(entries[1].deviceInstance, 1005u);
  EXPECT_EQ(entries[2].deviceInstance, 1006u);
}

TEST_F(HotPlugTest, TheLibraryListsBridgesWhileTheyComeAndGo) {
  port::SetActivePort(port_.get());
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0}, rounds{0};
  std::mutex firstMutex;
  std::string first;  // what the first failure was, for the message
  const auto fail = [&](std::string what) {
    // Only the call that moves the counter from 0 stores its text; later failures are just
    // counted.
    if (failures++ == 0) {
      std::lock_guard lock(firstMutex);
      first = std::move(what);
    }
  };
  std::thread lister([&] {
    while (!stop) {
      std::uint32_t n = 0;
      const auto refreshed = XQ_RefreshDeviceList(&n);
      if (refreshed != status::Ok || n > 6)
        fail("refresh " + std::to_string(static_cast<int>(refreshed)) + " n " + std::to_string(n));
      std::vector<DeviceListEntry> list(n);
      std::uint32_t copied = 0;
      // The copy must match the count from the refresh even if a bridge has come or gone between
      // the two calls.
      const auto copy = XQ_CopyDeviceList(list.data(), &copied);
      if (copy != status::Ok || copied != n)
        fail("copy " + std::to_string(static_cast<int>(copy)) + " copied " +
             std::to_string(copied) + " of " + std::to_string(n));
      for (const DeviceListEntry& e : list) {
        // A bridge unplugged between the enumeration and its open shows as unknown; one
        // unplugged after the open, while it was being identified, keeps the zero identity
        // that a failed identification leaves.
        if (e.xqHandle != nullptr || (e.Type != 801 && e.Type != kUnknownChip && e.Type != 0))
          fail("entry type " + std::to_string(e.Type));
      }
      ++rounds;
    }
  });
  PlugAndUnplug();
  stop = true;
  lister.join();
  EXPECT_EQ(failures.load(), 0) << first;
  EXPECT_GT(rounds.load(), 0);

  std::uint32_t n = 0;
  ASSERT_EQ(XQ_RefreshDeviceList(&n), status::Ok);
  EXPECT_EQ(n, 3u);
}

TEST_F(HotPlugTest, SessionsOnDifferentBridgesRunSideBySide) {
  for (int i = 0; i < 3; ++i) ASSERT_EQ(emu_->Ctl({"plug"}).exitCode, 0);
  // One bridge answers slowly; the others must not wait for it.
  ASSERT_EQ(emu_->Ctl({"delay", "0", "300"}).exitCode, 0);
  const auto entries = Entries(*port_);
  ASSERT_EQ(entries.size(), 4u);
  std::atomic<int> failures{0};
  std::atomic<int> fastDone{0};
  std::vector<std::thread> threads;
  for (std::size_t b = 0; b < entries.size(); ++b) {
    // b is captured by value because the loop changes it while earlier threads run; the other
    // captures outlive the threads, which are joined in this scope.
    threads.emplace_back([&, b] {
      const port::PortHandle h = port_->Open(entries[b].devicePath);
      if (h == port::kInvalidPortHandle) {
        ++failures;
        return;
      }
      // The delayed bridge makes 2 calls and the others 50 each, which keeps the slow one from
      // dominating the run time.
      const int calls = b == 0 ? 2 : 50;
      for (int i = 0; i < calls; ++i) {
        if (!ReadConfiguration(*port_, h).ok) ++failures;
      }
      if (b != 0) ++fastDone;
      port_->Close(h);
    });
  }
  // Joining comes before any check, as destroying a joinable std::thread would terminate the
  // process.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(fastDone.load(), 3);
}

// Bridges written at once restart at once: their flushes run beside the serving loop, each
// result finds its own bridge, and a failed flush marks that bridge alone.
TEST(FlushTest, BridgesWrittenAtOnceEachComeBackWithTheirOwnRecord) {
  constexpr std::uint32_t kBridges = 8;
  constexpr std::uint32_t kFailing = 5;
  TempDir root;
  EmulatorProcess emu(root.Path());
  const auto port = port::MakeEmulatedPort({emu.DeviceDir(), 3000ms});
  ASSERT_TRUE(emu.Start({"--bridges", std::to_string(kBridges), "--restart-ms", "0"}));
  // Armed before any write starts, so the failure is already waiting when bridge 5 flushes.
  ASSERT_EQ(emu.Ctl({"fail-flush", std::to_string(kFailing), "1"}).exitCode, 0);
  const auto entries = Entries(*port);
  ASSERT_EQ(entries.size(), kBridges);
  const auto recordOf = [](std::size_t slot) {
    // Gives each slot its own serial, PAR0 to PAR7, so a record that landed on the wrong bridge
    // would show. The single digit works only for slots below 10.
    return CustomRecord(0x3C5A, 0x7A31, u"PAR" + std::u16string(1, u'0' + slot));
  };
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (std::size_t b = 0; b < kBridges; ++b) {
    threads.emplace_back([&, b] {
      const port::PortHandle h = port->Open(entries[b].devicePath);
      if (h == port::kInvalidPortHandle || !WriteConfiguration(*port, h, recordOf(b)).ok)
        ++failures;
      port->Close(h);
    });
  }
  for (auto& t : threads) t.join();
  // Covers the failing bridge too: its write must still report success, and the failed flush shows
  // only in the configuration read back later.
  ASSERT_EQ(failures.load(), 0);
  ASSERT_TRUE(WaitUntil([&] { return Entries(*port).size() == kBridges; }));
  for (std::size_t b = 0; b < kBridges; ++b) {
    // Reuses the paths listed before the writes, so each bridge must return under its old path.
    const port::PortHandle h = port->Open(entries[b].devicePath);
    ASSERT_NE(h, port::kInvalidPortHandle) << b;
    const Reply r = ReadConfiguration(*port, h);
    // Closes before the ASSERT, which would otherwise return with the handle open.
    port->Close(h);
    ASSERT_TRUE(r.ok) << b;
    const ChipConfiguration running =
        Deserialize(std::span<const std::uint8_t, kChipConfigurationSize>(r.data.data(), 152));
    if (b == kFailing) {
      EXPECT_EQ(running.FlashEEPROMDetection, kCustomConfigInvalid | kCustomChecksumInvalid);
    } else {
      EXPECT_EQ(running.FlashEEPROMDetection, kCustomConfigUsed) << b;
      EXPECT_EQ(ReadStringDescriptors(running).serialNumber,
                ReadStringDescriptors(recordOf(b)).serialNumber)
          << b;
    }
  }
}

}  // namespace
}  // namespace kl80x::test
