// SPDX-License-Identifier: MIT
// Refreshes, opens, queries and releases from several threads at once. Run under
// ThreadSanitizer, this shows the lock order and the guarded list links; the asserts show that
// every call still ends in a status it may end in.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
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

// Holds every request on an open of one bridge at a gate until the test opens it, and counts
// the opens of that bridge that were refused.
class GatedPort final : public port::DriverPort {
 public:
  GatedPort(port::FakePort& inner, std::string gated) : inner_(inner), gated_(std::move(gated)) {}
  bool Enumerate(std::string_view c, std::vector<port::InterfaceEntry>& out) override {
    return inner_.Enumerate(c, out);
  }
  bool InstanceAt(std::string_view c, std::uint32_t position, std::uint32_t& instance) override {
    return inner_.InstanceAt(c, position, instance);
  }
  port::PortHandle Open(const std::string& path) override {
    const port::PortHandle h = inner_.Open(path);
    if (path == gated_) {
      const std::uint32_t error = port::GetLastSystemError();
      {
        std::lock_guard lock(lock_);
        if (h == port::kInvalidPortHandle)
          ++refusedOpens_;
        else
          gatedHandles_.insert(h);
      }
      changed_.notify_all();
      port::SetLastSystemError(error);
    }
    return h;
  }
  bool IoControl(port::PortHandle h, std::uint32_t code, const void* in, std::uint32_t inSize,
                 void* out, std::uint32_t outSize, std::uint32_t& returned) override {
    {
      std::unique_lock lock(lock_);
      if (gatedHandles_.contains(h)) {
        ++heldRequests_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
      }
    }
    return inner_.IoControl(h, code, in, inSize, out, outSize, returned);
  }
  void Close(port::PortHandle h) override { inner_.Close(h); }

  void OpenGate() {
    {
      std::lock_guard lock(lock_);
      open_ = true;
    }
    changed_.notify_all();
  }
  // Waits (at most 10 s) until a request of the gated bridge waits at the gate.
  bool WaitForHeldRequest() {
    return WaitFor([&] { return heldRequests_ > 0; });
  }
  // Waits (at most 10 s) until an open of the gated bridge was refused.
  bool WaitForRefusedOpen() {
    return WaitFor([&] { return refusedOpens_ > 0; });
  }

 private:
  template <class Done>
  bool WaitFor(Done done) {
    std::unique_lock lock(lock_);
    return changed_.wait_for(lock, std::chrono::seconds(10), done);
  }

  port::FakePort& inner_;
  const std::string gated_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::set<port::PortHandle> gatedHandles_;
  int heldRequests_ = 0;
  int refusedOpens_ = 0;
  bool open_ = false;
};

std::string SerialOf(DeviceHandle handle) {
  char text[kQueryTextCapacity] = {};
  if (XQ_GetDescriptorText(handle, QuerySerialNumber, text) != status::Ok) return "?";
  return text;
}

std::string PathOf(DeviceHandle handle) {
  DeviceIdentity identity{};
  if (XQ_GetDeviceIdentity(handle, &identity) != status::Ok) return "?";
  return identity.DevicePath;
}

// One bridge's open stuck in its identification does not hold up the opens of other bridges,
// and every handle given out reaches the bridge at the path it was asked for.
TEST(Concurrency, AnOpenWaitingOnItsBridgeDoesNotHoldUpOpensOfOthers) {
  port::FakePort fake;
  std::vector<std::string> paths;
  for (int i = 0; i < kDevices; ++i) {
    port::FakeDevice d;
    d.serialNumber = "SN" + std::to_string(i);
    paths.push_back(fake.AddDevice(d));
  }
  GatedPort gated(fake, paths[0]);
  port::SetActivePort(&gated);

  DeviceHandle stuck = nullptr;
  std::thread first([&] { EXPECT_EQ(XQ_OpenByPath(paths[0].c_str(), 0, &stuck), status::Ok); });
  ASSERT_TRUE(gated.WaitForHeldRequest()) << "the first open never reached its bridge";
  auto others = std::async(std::launch::async, [&] {
    std::vector<DeviceHandle> handles;
    for (int i = 1; i < kDevices; ++i) {
      DeviceHandle h = nullptr;
      EXPECT_EQ(XQ_OpenByPath(paths[i].c_str(), 0, &h), status::Ok) << paths[i];
      handles.push_back(h);
    }
    return handles;
  });
  const bool overlapped = others.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  gated.OpenGate();
  first.join();
  const std::vector<DeviceHandle> handles = others.get();

  EXPECT_TRUE(overlapped) << "the other bridges' opens waited for the first one's";
  EXPECT_EQ(PathOf(stuck), paths[0]);
  EXPECT_EQ(SerialOf(stuck), "SN0");
  for (std::size_t i = 0; i < handles.size(); ++i) {
    EXPECT_EQ(PathOf(handles[i]), paths[i + 1]);
    EXPECT_EQ(SerialOf(handles[i]), "SN" + std::to_string(i + 1));
    EXPECT_EQ(XQ_Release(handles[i]), status::Ok);
  }
  EXPECT_EQ(XQ_Release(stuck), status::Ok);
  EXPECT_EQ(fake.OpenHandles(), 0u);
  port::SetActivePort(nullptr);
}

// A refresh that finds a bridge held by an open of this process still under way waits for that
// open and lists the bridge through its record, as it does for one opened before the refresh.
TEST(Concurrency, ARefreshMeetingAnOpenUnderWayListsTheBridgeThroughItsRecord) {
  port::FakePort fake;
  std::vector<std::string> paths;
  for (int i = 0; i < 2; ++i) {
    port::FakeDevice d;
    d.serialNumber = "SN" + std::to_string(i);
    paths.push_back(fake.AddDevice(d));
  }
  GatedPort gated(fake, paths[0]);
  port::SetActivePort(&gated);

  DeviceHandle held = nullptr;
  std::thread opener([&] { EXPECT_EQ(XQ_OpenByPath(paths[0].c_str(), 0, &held), status::Ok); });
  ASSERT_TRUE(gated.WaitForHeldRequest());
  std::vector<DeviceListEntry> entries(2);
  std::uint32_t copied = 0;
  std::thread refresher([&] {
    std::uint32_t count = 0;
    EXPECT_EQ(XQ_RefreshDeviceList(&count), status::Ok);
    EXPECT_EQ(XQ_CopyDeviceList(entries.data(), &copied), status::Ok);
  });
  const bool refused = gated.WaitForRefusedOpen();
  gated.OpenGate();
  opener.join();
  refresher.join();

  EXPECT_TRUE(refused) << "the refresh never tried the held bridge";
  ASSERT_EQ(copied, 2u);
  EXPECT_EQ(entries[0].OpenState, 3u) << "listed as held elsewhere, not through its record";
  EXPECT_EQ(entries[0].xqHandle, held);
  EXPECT_STREQ(entries[0].SerialNumber, "SN0");
  EXPECT_EQ(entries[1].OpenState, 1u);
  EXPECT_STREQ(entries[1].SerialNumber, "SN1");
  EXPECT_EQ(XQ_Release(held), status::Ok);
  EXPECT_EQ(fake.OpenHandles(), 0u);
  port::SetActivePort(nullptr);
}

}  // namespace
}  // namespace kl80x
