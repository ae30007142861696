// SPDX-License-Identifier: MIT
// The emulated port's view of a live emulator's folder (its lock held): socket files are bridges
// without asking the kernel or the sockets, a scan serves until the folder changes, and waits
// for a change wake on the folder's events, or poll slowly where there are none.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "kl80x/port/emulated_port.h"
#include "kl80x/port/emulator_lock.h"
#include "kl80x/test/temp_dir.h"

namespace kl80x::port {
namespace {

using namespace std::chrono_literals;

// A socket file bound at `path`, listening or not.
class SocketFile {
 public:
  SocketFile(const std::string& path, bool listening) : path_(path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return;
    std::memcpy(addr.sun_path, path.data(), path.size());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
                     (listening && ::listen(fd_, 8) != 0))) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~SocketFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  SocketFile(const SocketFile&) = delete;
  SocketFile& operator=(const SocketFile&) = delete;
  bool Ok() const { return fd_ >= 0; }
  bool Connected() const {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    ::close(c);
    return true;
  }
  // Stops listening and removes the file, as the emulator does at an unplug.
  void Unplug() {
    ::unlink(path_.c_str());
    ::close(fd_);
    fd_ = -1;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// The lock a running emulator holds on its folder.
class Lock {
 public:
  explicit Lock(const std::string& folder) : fd_(HoldEmulatorLock(folder)) {}
  ~Lock() { Release(); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  bool Ok() const { return fd_ >= 0; }
  // As the kernel does when the emulator ends, however it ends.
  void Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::vector<std::string> Paths(DriverPort& port) {
  std::vector<InterfaceEntry> entries;
  EXPECT_TRUE(port.Enumerate(kBridgeInterfaceClass, entries));
  std::vector<std::string> paths;
  for (const InterfaceEntry& e : entries) paths.push_back(e.devicePath);
  return paths;
}

// The device watcher's threads in this process (the watcher names its thread), once no thread
// that was joined lingers in the count. Only those: a sanitizer's runtime starts threads of its
// own whenever it likes.
std::size_t WatcherThreads() {
  const auto count = [] {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(e.path() / "comm");
      std::string name;
      if (std::getline(comm, name) && name == "kl80x-watch") ++n;
    }
    return n;
  };
  std::size_t n = count();
  for (int same = 0, i = 0; same < 3 && i < 100; ++i) {
    std::this_thread::sleep_for(5ms);
    const std::size_t now = count();
    same = now == n ? same + 1 : 0;
    n = now;
  }
  return n;
}

// Every case runs with the folder's notifications and with the slow poll that stands in for them.
class DeviceEventsTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    folder_ = dir_ + "/" + std::string(kBridgeInterfaceClass);
    ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0);
    EmulatedPortOptions options{dir_, 300ms};
    options.deviceEvents = GetParam();
    port_ = MakeEmulatedPort(options);
  }

  std::string Entry(const char* name) const { return folder_ + "/" + name; }

  // Waits for changes until the folder lists `count` entries or `bound` passes.
  bool WaitForCount(std::size_t count, std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    std::uint64_t seen = port_->DeviceListChanges();
    while (Paths(*port_).size() != count) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      seen = port_->WaitForDeviceListChange(seen, left);
    }
    return true;
  }

  test::TempDir scratch_;
  const std::string dir_ = scratch_.Path();
  std::string folder_;
  std::unique_ptr<DriverPort> port_;
};

TEST_P(DeviceEventsTest, ALiveEmulatorsFilesArePresentUntilItsLockGoes) {
  Lock lock(folder_);
  ASSERT_TRUE(lock.Ok());
  EXPECT_TRUE(EmulatorHoldsFolder(folder_));
  SocketFile live(Entry("0000-i1001"), true);
  // Not listening: only the lock can make it present, so no socket was asked.
  SocketFile unasked(Entry("0001-i1002"), false);
  ASSERT_TRUE(live.Ok() && unasked.Ok());
  EXPECT_EQ(Paths(*port_), (std::vector<std::string>{Entry("0000-i1001"), Entry("0001-i1002")}));
  EXPECT_FALSE(live.Connected()) << "presence without a connection";

  lock.Release();  // the emulator was killed: its files stay behind
  EXPECT_FALSE(EmulatorHoldsFolder(folder_));
  EXPECT_EQ(Paths(*port_), std::vector<std::string>{Entry("0000-i1001")})
      << "without the lock each socket is asked again";
}

// What one scan learnt serves later calls only while the folder stays as it was.
TEST_P(DeviceEventsTest, AnEnumerationSeesEveryChangeMadeBeforeIt) {
  Lock lock(folder_);
  SocketFile first(Entry("0000-i1001"), true);
  ASSERT_TRUE(lock.Ok() && first.Ok());
  EXPECT_EQ(Paths(*port_).size(), 1u);
  EXPECT_EQ(Paths(*port_).size(), 1u);
  {
    SocketFile second(Entry("0001-i1002"), true);
    ASSERT_TRUE(second.Ok());
    EXPECT_EQ(Paths(*port_).size(), 2u) << "a socket that appeared";
    second.Unplug();
    EXPECT_EQ(Paths(*port_), std::vector<std::string>{Entry("0000-i1001")}) << "a socket that went";
  }
  ASSERT_EQ(::rename(Entry("0000-i1001").c_str(), Entry("0003-i1004").c_str()), 0);
  EXPECT_EQ(Paths(*port_), std::vector<std::string>{Entry("0003-i1004")}) << "a renamed one";
  lock.Release();
  ASSERT_EQ(::unlink(Entry("0003-i1004").c_str()), 0);
  EXPECT_TRUE(Paths(*port_).empty());
}

// A one-shot command enumerates once, and that starts no thread; from the second enumeration on
// the watcher serves the scans.
TEST_P(DeviceEventsTest, OneEnumerationStartsNoThread) {
  Lock lock(folder_);
  SocketFile bridge(Entry("0000-i1001"), true);
  ASSERT_TRUE(lock.Ok() && bridge.Ok());
  EXPECT_EQ(WatcherThreads(), 0u);
  EXPECT_EQ(Paths(*port_).size(), 1u);
  EXPECT_EQ(WatcherThreads(), 0u);
  EXPECT_EQ(Paths(*port_).size(), 1u);
  EXPECT_EQ(WatcherThreads(), GetParam() ? 1u : 0u);
}

TEST_P(DeviceEventsTest, WaitersWakeWhenBridgesComeAndGo) {
  Lock lock(folder_);
  ASSERT_TRUE(lock.Ok());
  ASSERT_TRUE(Paths(*port_).empty());
  std::atomic<bool> failed{false};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 8; ++i) {
    waiters.emplace_back([&] {
      if (!WaitForCount(1, 20s)) failed = true;
    });
  }
  std::this_thread::sleep_for(50ms);
  SocketFile bridge(Entry("0000-i1001"), true);
  ASSERT_TRUE(bridge.Ok());
  for (std::thread& t : waiters) t.join();
  EXPECT_FALSE(failed) << "every waiter saw the bridge come";

  std::thread unplug([&] {
    std::this_thread::sleep_for(50ms);
    bridge.Unplug();
  });
  EXPECT_TRUE(WaitForCount(0, 20s)) << "and go";
  unplug.join();
}

// A killed emulator leaves its files; the lock that goes with it is a change to wake for.
TEST_P(DeviceEventsTest, AKilledEmulatorWakesTheWaiters) {
  Lock lock(folder_);
  ASSERT_TRUE(lock.Ok());
  auto bridge = std::make_unique<SocketFile>(Entry("0000-i1001"), true);
  ASSERT_TRUE(bridge->Ok());
  ASSERT_EQ(Paths(*port_).size(), 1u);
  std::thread kill([&] {
    std::this_thread::sleep_for(50ms);
    bridge.reset();  // stops listening; the file stays
    lock.Release();
  });
  EXPECT_TRUE(WaitForCount(0, 20s));
  kill.join();
}

TEST_P(DeviceEventsTest, AWaitForAFolderThatIsNotThereYet) {
  ASSERT_EQ(::rmdir(folder_.c_str()), 0);
  ASSERT_TRUE(Paths(*port_).empty());
  std::thread start([&] {
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0);
    Lock lock(folder_);
    SocketFile bridge(Entry("0000-i1001"), true);
    std::this_thread::sleep_for(300ms);
  });
  EXPECT_TRUE(WaitForCount(1, 20s));
  start.join();
}

// A thread waiting for its own bridge is woken by that bridge's arrival and by changes that may
// concern every bridge, never by another bridge's. Without notifications every wait ends at
// the slow poll's pause, saying "look again".
TEST_P(DeviceEventsTest, AWaitForOneBridgeWakesForThatBridgeOnly) {
  Lock lock(folder_);
  ASSERT_TRUE(lock.Ok());
  const std::string mine = Entry("0001-i1002");
  std::uint64_t seen = port_->DeviceChanges(mine);
  seen = port_->WaitForDeviceChange(mine, seen, 30ms);  // the watches are set by now
  {
    SocketFile other(Entry("0000-i1001"), true);
    ASSERT_TRUE(other.Ok());
    const std::uint64_t after = port_->WaitForDeviceChange(mine, seen, 100ms);
    if (GetParam()) {
      EXPECT_EQ(after, seen) << "another bridge's arrival woke the waiter";
    } else {
      EXPECT_NE(after, seen);
    }
    seen = port_->DeviceChanges(mine);
    other.Unplug();
    if (GetParam()) {
      EXPECT_EQ(port_->WaitForDeviceChange(mine, seen, 100ms), seen) << "its leaving";
    }
  }

  std::unique_ptr<SocketFile> bridge;
  std::thread arrive([&] {
    std::this_thread::sleep_for(50ms);
    bridge = std::make_unique<SocketFile>(mine, true);
  });
  seen = port_->DeviceChanges(mine);
  bool woken = false;
  for (int i = 0; i < 800 && !woken; ++i) {
    const std::uint64_t now = port_->WaitForDeviceChange(mine, seen, 20s);
    woken = now != seen && ::access(mine.c_str(), F_OK) == 0;
    seen = now;
  }
  arrive.join();
  EXPECT_TRUE(woken) << "its own arrival";
  ASSERT_TRUE(bridge && bridge->Ok());

  // The emulator's end concerns every bridge.
  seen = port_->DeviceChanges(mine);
  std::thread end([&] {
    std::this_thread::sleep_for(50ms);
    lock.Release();
  });
  EXPECT_NE(port_->WaitForDeviceChange(mine, seen, 20s), seen);
  end.join();
}

TEST_P(DeviceEventsTest, AWaitWithoutAChangeEndsAtItsTimeOut) {
  const std::uint64_t seen = port_->DeviceListChanges();
  const std::uint64_t after = port_->WaitForDeviceListChange(seen, 30ms);
  if (GetParam()) {
    // Nothing changed in the folder; the watcher may only have set its watches.
    EXPECT_EQ(port_->WaitForDeviceListChange(after, 30ms), after);
  } else {
    EXPECT_NE(after, seen) << "the slow poll says: enumerate again";
  }
}

INSTANTIATE_TEST_SUITE_P(Notifications, DeviceEventsTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Events" : "SlowPoll"; });

}  // namespace
}  // namespace kl80x::port
