// SPDX-License-Identifier: MIT
// Refreshes, opens, queries and releases from several threads at once. Run under
// ThreadSanitizer, this shows the lock order and the guarded list links; the asserts show that
// every call still ends in a status it may end in.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kl80x/bridgelib/xq.h"
#include "kl80x/port/fake_port.h"
#include "registry.h"

namespace kl80x {
namespace {

constexpr int kDevices = 4;
constexpr int kRounds = 150;

TEST(Concurrency, RefreshOpenQueryAndReleaseFromSeveralThreads) {
  port::FakePort fake;
  for (int i = 0; i < kDevices; ++i) {
    port::FakeDevice d;
    d.serialNumber = "SN" + std::to_string(i);
    fake.AddDevice(d);
  }
  port::SetActivePort(&fake);

  std::mutex failuresLock;
  std::set<std::string> failures;  // what went wrong, once each
  std::atomic<int> opened{0}, listedThroughRecord{0};
  auto expect = [&](bool ok, const char* what) {
    if (ok) return;
    std::lock_guard lock(failuresLock);
    failures.insert(what);
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        std::uint32_t count = 0;
        expect(XQ_RefreshDeviceList(&count) == status::Ok, "refresh");
        std::vector<DeviceListEntry> entries(kDevices);
        std::uint32_t copied = 0;
        expect(XQ_CopyDeviceList(entries.data(), &copied) == status::Ok, "copy");
        expect(copied == 0 || copied == kDevices, "copied count");
        for (std::uint32_t i = 0; i < copied && i < kDevices; ++i) {
          // Free and probed; held by another thread here and listed through its record; or
          // released by that thread before the refresh could look it up (0, like elsewhere).
          const auto state = entries[i].OpenState;
          expect(state == 0 || state == 1 || state == 3 || state == 4, "open state");
          expect(state != 0 || entries[i].Flags == Opened, "held entry flags");
          if (state == 3) listedThroughRecord.fetch_add(1);
        }
      }
    });
  }
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const std::uintptr_t position = static_cast<std::uintptr_t>((round + t) % kDevices);
        DeviceHandle handle = nullptr;
        const BridgeStatus s = XQ_Open(PositionArgument(position), OpenByIndex, &handle);
        expect(s == status::Ok || s == status::OpenFailed, "open by index");
        if (s != status::Ok) continue;
        opened.fetch_add(1);
        std::uint32_t version = 0;
        expect(XQ_GetFirmwareVersion(handle, &version) == status::Ok, "firmware version");
        ChipConfiguration record{};
        expect(XQ_GetChipConfiguration(handle, &record) == status::Ok, "get configuration");
        expect(XQ_Release(handle) == status::Ok, "release");
        expect(XQ_Release(handle) == status::UnknownHandle, "second release");
      }
    });
  }
  threads.emplace_back([&] {
    for (int round = 0; round < kRounds; ++round) {
      const std::string serial = "SN" + std::to_string(round % kDevices);
      DeviceHandle handle = nullptr;
      const BridgeStatus s = XQ_Open(serial.c_str(), OpenBySerialNumber, &handle);
      expect(s == status::Ok || s == status::OpenFailed || s == status::NoDevice, "open by serial");
      if (s == status::Ok) expect(XQ_Release(handle) == status::Ok, "release by serial");
      char text[kQueryTextCapacity] = {};
      const BridgeStatus q = XQ_QueryDevices(
          const_cast<void*>(PositionArgument(static_cast<std::uintptr_t>(round % kDevices))), text,
          QueryByIndex | QueryDescription);
      expect(q == status::Ok || q == status::OpenFailed, "query by index");
    }
  });
  for (std::thread& t : threads) t.join();

  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
  EXPECT_GT(opened.load(), 0);
  EXPECT_EQ(fake.OpenHandles(), 0u);
  EXPECT_TRUE(bridgelib::g_openDevices.empty());
  // How often a refresh met a device held by another thread depends on the schedule; it is
  // reported, not asserted.
  RecordProperty("listedThroughRecord", listedThroughRecord.load());
  port::SetActivePort(nullptr);
}

// Two threads release the same handle while a third refreshes the list (which opens, probes and
// releases records of its own): exactly one release succeeds, and no record is freed while the
// refresh still uses it.
TEST(Concurrency, ReleasingOneHandleTwiceWhileAnotherThreadRefreshes) {
  port::FakePort fake;
  for (int i = 0; i < 2; ++i) fake.AddDevice();
  port::SetActivePort(&fake);

  std::atomic<bool> stop{false};
  std::atomic<int> refreshFailures{0};
  std::thread refresher([&] {
    while (!stop.load()) {
      std::uint32_t count = 0;
      if (XQ_RefreshDeviceList(&count) != status::Ok) refreshFailures.fetch_add(1);
    }
  });
  int wrongOutcomes = 0, rounds = 0;
  for (; rounds < kRounds; ++rounds) {
    DeviceHandle handle = nullptr;
    if (XQ_Open(PositionArgument(rounds % 2), OpenByIndex, &handle) != status::Ok) continue;
    std::atomic<int> ok{0}, unknown{0};
    auto release = [&] {
      const BridgeStatus s = XQ_Release(handle);
      (s == status::Ok ? ok : unknown).fetch_add(1);
    };
    std::thread first(release), second(release);
    first.join();
    second.join();
    if (ok.load() != 1 || unknown.load() != 1) ++wrongOutcomes;
  }
  stop.store(true);
  refresher.join();

  EXPECT_EQ(wrongOutcomes, 0) << "of " << rounds << " rounds";
  EXPECT_EQ(refreshFailures.load(), 0);
  EXPECT_EQ(fake.OpenHandles(), 0u);
  EXPECT_TRUE(bridgelib::g_openDevices.empty());
  port::SetActivePort(nullptr);
}

}  // namespace
}  // namespace kl80x
