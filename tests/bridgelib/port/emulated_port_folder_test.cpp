// SPDX-License-Identifier: MIT
// What the emulated port trusts in the device folder: only folders that pass the private
// directory rule, and only sockets that someone still listens on.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "kl80x/port/emulated_port.h"
#include "kl80x/test/temp_dir.h"
#include "listening_sockets.h"

namespace kl80x::port {
namespace {

using namespace std::chrono_literals;

// A socket file bound at `path`; listening or not (as one left by an emulator that died).
class SocketFile {
 public:
  SocketFile(const std::string& path, bool listening) {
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
  bool Ok() const { return fd_ >= 0; }
  // Whether a client connected (and is waiting to be accepted).
  bool Connected() const {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    ::close(c);
    return true;
  }
  // Stops listening but leaves the file, as a killed emulator does.
  void Die() {
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

class DeviceFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = dir_ + "/" + std::string(kBridgeInterfaceClass);
    ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0);
    port_ = MakeEmulatedPort({dir_, 300ms});
  }

  test::TempDir scratch_;
  const std::string dir_ = scratch_.Path();
  std::string folder_;
  std::unique_ptr<DriverPort> port_;
};

TEST_F(DeviceFolderTest, AFolderOthersCanWriteIsRefusedAndNothingIsConnected) {
  SocketFile bridge(folder_ + "/0000-i1001", true);
  ASSERT_TRUE(bridge.Ok());
  std::vector<InterfaceEntry> entries;
  ASSERT_TRUE(port_->Enumerate(kBridgeInterfaceClass, entries));
  ASSERT_EQ(entries.size(), 1u) << "the private folder is served";
  (void)bridge.Connected();  // enumeration may have looked whether it listens

  for (const std::string& open : {dir_, folder_}) {
    ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
    SetLastSystemError(0);
    EXPECT_FALSE(port_->Enumerate(kBridgeInterfaceClass, entries)) << open;
    EXPECT_EQ(GetLastSystemError(), win32::kAccessDenied) << open;
    EXPECT_TRUE(entries.empty()) << open;
    EXPECT_EQ(port_->Open(folder_ + "/0000-i1001"), kInvalidPortHandle) << open;
    EXPECT_EQ(GetLastSystemError(), win32::kAccessDenied) << open;
    EXPECT_FALSE(bridge.Connected()) << "nothing may talk to a bridge in " << open;
    ASSERT_EQ(::chmod(open.c_str(), 0700), 0);
  }
}

TEST_F(DeviceFolderTest, AFolderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  SocketFile bridge(folder_ + "/0000-i1001", true);
  ASSERT_TRUE(bridge.Ok());
  ASSERT_EQ(::chown(dir_.c_str(), 12345, 12345), 0);
  std::vector<InterfaceEntry> entries;
  SetLastSystemError(0);
  EXPECT_FALSE(port_->Enumerate(kBridgeInterfaceClass, entries));
  EXPECT_EQ(GetLastSystemError(), win32::kAccessDenied);
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(port_->Open(folder_ + "/0000-i1001"), kInvalidPortHandle);
  EXPECT_FALSE(bridge.Connected());
}

TEST_F(DeviceFolderTest, NoFolderMeansNoBridgesAndNoFailure) {
  std::vector<InterfaceEntry> entries;
  EXPECT_TRUE(port_->Enumerate("{00000000-0000-0000-0000-000000000000}", entries));
  EXPECT_TRUE(entries.empty());
  auto elsewhere = MakeEmulatedPort({dir_ + "/never-created", 300ms});
  EXPECT_TRUE(elsewhere->Enumerate(kBridgeInterfaceClass, entries));
  EXPECT_TRUE(entries.empty());
}

// What an emulator killed with SIGKILL leaves: socket files that refuse connections.
TEST_F(DeviceFolderTest, SocketsThatNobodyListensOnAreNotPresent) {
  SocketFile live(folder_ + "/0000-i1001", true);
  SocketFile neverListened(folder_ + "/0001-i1002", false);
  SocketFile died(folder_ + "/0002-i1003", true);
  ASSERT_TRUE(live.Ok() && neverListened.Ok() && died.Ok());
  std::vector<InterfaceEntry> entries;
  ASSERT_TRUE(port_->Enumerate(kBridgeInterfaceClass, entries));
  ASSERT_EQ(entries.size(), 2u);
  if (ListeningSockets::Query()) {
    EXPECT_FALSE(live.Connected()) << "found in the kernel's list, without a connection";
  }
  died.Die();

  ASSERT_TRUE(port_->Enumerate(kBridgeInterfaceClass, entries));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].devicePath, folder_ + "/0000-i1001");
  EXPECT_EQ(entries[0].deviceInstance, 1001u);
  std::uint32_t instance = 0;
  EXPECT_FALSE(port_->InstanceAt(kBridgeInterfaceClass, 1, instance));
}

// Within one enumeration run (a refresh) the port may keep what its first scan learnt about
// which sockets listen; the next run asks again.
TEST_F(DeviceFolderTest, AnEnumerationRunKeepsWhatItsFirstScanLearnt) {
  if (!ListeningSockets::Query()) GTEST_SKIP() << "each socket is asked at every scan here";
  SocketFile first(folder_ + "/0000-i1001", true);
  SocketFile second(folder_ + "/0001-i1002", true);
  ASSERT_TRUE(first.Ok() && second.Ok());
  std::vector<InterfaceEntry> entries;
  {
    const EnumerationRun run(*port_);
    ASSERT_TRUE(port_->Enumerate(kBridgeInterfaceClass, entries));
    EXPECT_EQ(entries.size(), 2u);
    second.Die();
    ASSERT_TRUE(port_->Enumerate(kBridgeInterfaceClass, entries));
    EXPECT_EQ(entries.size(), 2u) << "positions stay as the run's first scan counted them";
    EXPECT_EQ(port_->Open(folder_ + "/0001-i1002"), kInvalidPortHandle) << "but it cannot open";
  }
  ASSERT_TRUE(port_->Enumerate(kBridgeInterfaceClass, entries));
  EXPECT_EQ(entries.size(), 1u) << "a new run asks again";
}

// The kernel's list of listening sockets names the files as stat does, so that a live bridge is
// found without a connection to it.
TEST_F(DeviceFolderTest, TheKernelsListNamesListeningSocketFiles) {
  const auto listening = ListeningSockets::Query();
  if (!listening) GTEST_SKIP() << "no socket diagnostics here; each socket is asked instead";
  SocketFile live(folder_ + "/live", true);
  SocketFile dead(folder_ + "/dead", false);
  ASSERT_TRUE(live.Ok() && dead.Ok());
  const auto now = ListeningSockets::Query();
  ASSERT_TRUE(now);
  struct stat st {};
  ASSERT_EQ(::lstat((folder_ + "/live").c_str(), &st), 0);
  EXPECT_TRUE(now->Contains(st.st_dev, st.st_ino));
  ASSERT_EQ(::lstat((folder_ + "/dead").c_str(), &st), 0);
  EXPECT_FALSE(now->Contains(st.st_dev, st.st_ino));
  EXPECT_TRUE(Listening(folder_ + "/live"));
  EXPECT_FALSE(Listening(folder_ + "/dead"));
}

}  // namespace
}  // namespace kl80x::port
