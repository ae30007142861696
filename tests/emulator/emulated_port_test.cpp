// SPDX-License-Identifier: MIT
// The emulated port client against scripted servers that answer right, wrong or not at all,
// and the wire format's own checks.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "harness.h"
#include "kl80x/platform/user_folders.h"
#include "kl80x/port/emulated_port.h"
#include "kl80x/port/wire.h"
#include "kl80x/test/scoped_env.h"

namespace kl80x::port {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;

// Plays the far end of the emulated port by hand to test the client, then checks the wire format
// by itself. The fixture tests put socket entries in a class folder under a temporary directory
// and open them through a DriverPort, while a script on the bridge's own thread greets the client,
// reads its frames and answers them. Script and test body run side by side, so a script must read
// frames in the order in which the test makes its calls. The client gets this bound of 300 ms; the
// helpers poll for 5 s, so the client gives up first.
constexpr auto kBound = 300ms;

// Returns a descriptor the caller must close, or -1. The address starts zeroed, so the copied path
// needs no terminator of its own, but it must be shorter than sun_path.
int BoundSocket(const std::string& path, bool listening) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Without listen the entry exists in the folder but refuses connections, which is how the stale
  // entry is made below.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      (listening && ::listen(fd, 8) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A stream may deliver a frame in pieces, so this loops until n bytes are in. It gives up on an
// error, on the peer's close, or after 5 s without data; the 5 s start anew with each piece.
bool ReadAll(int fd, std::uint8_t* p, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 5000) <= 0) return false;
    const ssize_t r = ::recv(fd, p + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

void SendAll(int fd, const void* p, std::size_t n) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  while (n > 0) {
    // The client may drop the connection while a script is still sending. MSG_NOSIGNAL turns that
    // into an error return; a SIGPIPE would end the whole test program.
    const ssize_t w = ::send(fd, b, n, MSG_NOSIGNAL);
    if (w <= 0) return;
    b += w;
    n -= static_cast<std::size_t>(w);
  }
}

void SendHeader(int fd, const wire::FrameHeader& h) {
  const wire::HeaderBytes b = wire::Encode(h);
  SendAll(fd, b.data(), b.size());
}

struct Frame {
  wire::FrameHeader header;
  std::vector<std::uint8_t> payload;
};

// Reads the fixed-size header first, since only its payloadLength tells how much follows. Nothing
// comes back when the client closes, stays silent or sends a header that Decode refuses, so
// scripts can use the result as their loop or branch condition.
std::optional<Frame> ReadFrame(int fd) {
  wire::HeaderBytes b{};
  if (!ReadAll(fd, b.data(), b.size())) return std::nullopt;
  const auto h = wire::Decode(b);
  if (!h) return std::nullopt;
  Frame f{*h, std::vector<std::uint8_t>(h->payloadLength)};
  if (!f.payload.empty() && !ReadAll(fd, f.payload.data(), f.payload.size())) return std::nullopt;
  return f;
}

// Waits until the client ends the connection.
void AwaitClose(int fd) {
  std::uint8_t sink[256];
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 5000) <= 0) return;
    // Data that still arrives is thrown away; 0 is the orderly end of the stream and a negative
    // value an error, and both count as closed.
    if (::recv(fd, sink, sizeof sink, 0) <= 0) return;
  }
}

// A bridge entry served by a script on its own thread, one connection after another.
class ScriptedBridge {
 public:
  ScriptedBridge(const std::string& folder, const std::string& name,
                 std::function<void(int)> script)
      : path_(folder + "/" + name), script_(std::move(script)) {
    // Bound and listening before the thread exists, so a test can open the entry right after
    // construction: the connection waits in the backlog until Serve accepts it.
    fd_ = BoundSocket(path_, true);
    thread_ = std::thread([this] { Serve(); });
  }
  // The thread is joined before the descriptor is closed, because Serve still polls and accepts on
  // it. The join also waits for a running script, so a test closes its handle first; otherwise a
  // script in AwaitClose holds this up for its 5 s.
  ~ScriptedBridge() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  const std::string& Path() const { return path_; }
  bool Listening() const { return fd_ >= 0; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd pfd{fd_, POLLIN, 0};
      // The short poll lets the loop see stop_ within about 20 ms when no client comes. If binding
      // failed, fd_ is -1, which poll ignores, so the thread just idles until it is stopped.
      if (::poll(&pfd, 1, 20) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // The script borrows the connection, which is closed as soon as it returns. Returning is
      // therefore how a script hangs up, and one that wants the client to stay connected must wait
      // in AwaitClose.
      script_(c);
      ::close(c);
    }
  }

  std::string path_;
  std::function<void(int)> script_;
  int fd_ = -1;
  // Set by the destructor on the test's thread and read by the serving thread.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Accepts the client with status 0; 1001 is the same number as in the entry name 0000-i1001.
void Greet(int fd) {
  SendHeader(fd, wire::MakeGreeting(0, 1001));
}

class EmulatedPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The port is given the device folder and looks for entries one level down, in a folder named
    // after the interface class.
    folder_ = dir_.Path() + "/" + std::string(kBridgeInterfaceClass);
    ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0);
    port_ = MakeEmulatedPort({dir_.Path(), kBound});
  }

  ChipConfigurationBytes ReadInto(PortHandle h, std::uint32_t& returned, bool& ok) {
    ChipConfigurationBytes b;
    // The fill marks bytes the call has not written: whatever is still 0xAA afterwards was left
    // alone by the port.
    b.fill(0xAA);
    // One array serves as input and output, so the marker bytes are also what is sent as the
    // request's payload.
    ok = port_->IoControl(h, test::Code(test::fn::ReadConfiguration), b.data(), 152, b.data(), 152,
                          returned);
    return b;
  }

  test::TempDir dir_;
  std::string folder_;
  std::unique_ptr<DriverPort> port_;
};

TEST_F(EmulatedPortTest, OpenReportsWhatTheGreetingOrTheSocketSays) {
  struct Case {
    const char* what;
    std::function<void(int)> script;
    std::uint32_t error;  // 0: opens
  };
  // What separates the last two cases is who ends the wait: an empty script hangs up at once and
  // gives a lost device, while a script that holds the connection without a word makes the client
  // run into its own bound. The accepted case also holds on, so the connection is not gone before
  // the handle is closed.
  const std::vector<Case> cases = {
      {"accepted",
       [](int fd) {
         Greet(fd);
         AwaitClose(fd);
       },
       0},
      {"busy", [](int fd) { SendHeader(fd, wire::MakeGreeting(win32::kSharingViolation, 1)); },
       win32::kSharingViolation},
      {"garbage", [](int fd) { SendAll(fd, "hello, this is no greeting..", 28); },
       win32::kGenFailure},
      {"a reply instead", [](int fd) { SendHeader(fd, wire::MakeReply(0, 0, 0)); },
       win32::kGenFailure},
      {"closed at once", [](int) {}, win32::kDeviceNotConnected},
      {"silent", [](int fd) { AwaitClose(fd); }, win32::kSemTimeout},
  };
  for (const Case& c : cases) {
    // Each round uses the same entry name. That works because the bridge of the round before has
    // unlinked its socket on leaving the scope; bind fails on a path that exists.
    ScriptedBridge bridge(folder_, "0000-i1001", c.script);
    ASSERT_TRUE(bridge.Listening());
    // Cleared so that a code left by the case before cannot pass for this one's: two cases in a
    // row expect kGenFailure.
    SetLastSystemError(0);
    const auto start = std::chrono::steady_clock::now();
    const PortHandle h = port_->Open(bridge.Path());
    if (c.error == 0) {
      EXPECT_NE(h, kInvalidPortHandle) << c.what;
      port_->Close(h);
    } else {
      EXPECT_EQ(h, kInvalidPortHandle) << c.what;
      EXPECT_EQ(GetLastSystemError(), c.error) << c.what;
    }
    // 2.3 s leaves room for a slow machine but stays below the helpers' 5 s, so a client that
    // waited for the script to give up would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, kBound + 2s) << c.what;
  }

  // No entry at all, and an entry nobody listens on (left by a crashed emulator).
  EXPECT_EQ(port_->Open(folder_ + "/0005-i1006"), kInvalidPortHandle);
  EXPECT_EQ(GetLastSystemError(), win32::kFileNotFound);
  // Closing a bound socket leaves its file in the folder. Connecting to it is refused, and the
  // port must report that just as it reports a missing entry.
  const std::string stale = folder_ + "/0006-i1007";
  const int fd = BoundSocket(stale, false);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(port_->Open(stale), kInvalidPortHandle);
  EXPECT_EQ(GetLastSystemError(), win32::kFileNotFound);
}

// Each case greets properly, takes one request and answers it wrongly. The call must fail with
// zero bytes returned and the caller's buffer untouched, and the handle must stay unusable, since
// the next frame's start can no longer be relied on.
TEST_F(EmulatedPortTest, UntrustworthyRepliesFailTheCallAndDropTheConnection) {
  struct Case {
    const char* what;
    std::function<void(int, const Frame&)> answer;
    std::uint32_t error;
  };
  // Patches an encoded reply so that its fields can disagree: the bytes returned lie at offset 16
  // and the payload length at offset 24.
  const auto header = [](std::uint32_t seq, std::uint32_t status, std::uint32_t returned,
                         std::uint32_t payload) {
    wire::HeaderBytes b = wire::Encode(wire::MakeReply(seq, status, 0));
    wire::PutU32(&b[16], returned);
    wire::PutU32(&b[24], payload);
    return b;
  };
  // The sizes sit just past a rule: 153 bytes answer a request for 152, and kMaxBufferSize + 1 is
  // one over the limit. Where only a header is sent before the script hangs up, kGenFailure shows
  // that the header alone was refused; a client that went on to wait for the payload would report
  // kDeviceNotConnected, as in the case closed before the payload.
  const std::vector<Case> cases = {
      {"bad magic",
       [](int fd, const Frame& f) {
         wire::HeaderBytes b = wire::Encode(wire::MakeReply(f.header.sequence, 0, 0));
         b[0] = 'X';
         SendAll(fd, b.data(), b.size());
       },
       win32::kGenFailure},
      {"more than the output buffer",
       [&](int fd, const Frame& f) {
         const auto b = header(f.header.sequence, 0, 153, 153);
         SendAll(fd, b.data(), b.size());
         const std::vector<std::uint8_t> payload(153, 0x55);
         SendAll(fd, payload.data(), payload.size());
       },
       win32::kGenFailure},
      {"payload length unlike bytes returned",
       [&](int fd, const Frame& f) {
         const auto b = header(f.header.sequence, 0, 152, 100);
         SendAll(fd, b.data(), b.size());
       },
       win32::kGenFailure},
      {"payload beyond the protocol's limit",
       [&](int fd, const Frame& f) {
         const auto b =
             header(f.header.sequence, 0, wire::kMaxBufferSize + 1, wire::kMaxBufferSize + 1);
         SendAll(fd, b.data(), b.size());
       },
       win32::kGenFailure},
      {"an error with data",
       [&](int fd, const Frame& f) {
         const auto b = header(f.header.sequence, 87, 4, 4);
         SendAll(fd, b.data(), b.size());
         SendAll(fd, "abcd", 4);
       },
       win32::kGenFailure},
      {"answer to a request not yet made",
       [](int fd, const Frame& f) { SendHeader(fd, wire::MakeReply(f.header.sequence + 1, 0, 0)); },
       win32::kGenFailure},
      {"a greeting", [](int fd, const Frame&) { SendHeader(fd, wire::MakeGreeting(0, 1001)); },
       win32::kGenFailure},
      {"closed before the payload",
       [](int fd, const Frame& f) { SendHeader(fd, wire::MakeReply(f.header.sequence, 0, 152)); },
       win32::kDeviceNotConnected},
      {"closed without a reply", [](int, const Frame&) {}, win32::kDeviceNotConnected},
  };
  for (const Case& c : cases) {
    ScriptedBridge bridge(folder_, "0000-i1001", [&](int fd) {
      Greet(fd);
      if (const auto f = ReadFrame(fd)) c.answer(fd, *f);
    });
    const PortHandle h = port_->Open(bridge.Path());
    ASSERT_NE(h, kInvalidPortHandle) << c.what;
    // Both results start with values the failing call must change, so a port that leaves them
    // alone is noticed.
    std::uint32_t returned = 77;
    bool ok = true;
    const ChipConfigurationBytes out = ReadInto(h, returned, ok);
    EXPECT_FALSE(ok) << c.what;
    EXPECT_EQ(GetLastSystemError(), c.error) << c.what;
    EXPECT_EQ(returned, 0u) << c.what;
    EXPECT_EQ(out[0], 0xAA) << c.what << ": nothing copied";
    // The stream is out of step or gone: the handle stays dead.
    ReadInto(h, returned, ok);
    EXPECT_FALSE(ok) << c.what;
    EXPECT_EQ(GetLastSystemError(), win32::kDeviceNotConnected) << c.what;
    port_->Close(h);
  }
}

// The counterpart of the test above: a short reply and a driver's error are valid answers, so the
// connection has to survive both and serve the next call.
TEST_F(EmulatedPortTest, ShortRepliesAndDriverErrorsArePassedOnExactly) {
  ScriptedBridge bridge(folder_, "0000-i1001", [](int fd) {
    Greet(fd);
    if (const auto f = ReadFrame(fd)) {
      SendHeader(fd, wire::MakeReply(f->header.sequence, 0, 10));
      SendAll(fd, "0123456789", 10);
    }
    if (const auto f = ReadFrame(fd)) {
      SendHeader(fd, wire::MakeReply(f->header.sequence, win32::kInvalidParameter, 0));
    }
    if (const auto f = ReadFrame(fd)) {
      // Echo what arrived, so the test sees the request's own bytes.
      SendHeader(fd, wire::MakeReply(f->header.sequence, 0, f->header.inSize));
      SendAll(fd, f->payload.data(), f->payload.size());
    }
    AwaitClose(fd);
  });
  const PortHandle h = port_->Open(bridge.Path());
  ASSERT_NE(h, kInvalidPortHandle);
  std::uint32_t returned = 0;
  bool ok = false;
  ChipConfigurationBytes out = ReadInto(h, returned, ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(returned, 10u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), 10), "0123456789");
  // The reply filled bytes 0 to 9 of the 152 asked for; byte 10 is the first one past it and must
  // keep its marker.
  EXPECT_EQ(out[10], 0xAA);

  ReadInto(h, returned, ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(GetLastSystemError(), win32::kInvalidParameter);
  EXPECT_EQ(returned, 0u);

  // Refused before anything is sent: the next frame the bridge sees is the valid one.
  std::uint8_t small[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_FALSE(port_->IoControl(h + 1000, 0x222200, small, 8, small, 8, returned));
  EXPECT_EQ(GetLastSystemError(), win32::kInvalidHandle);
  // One byte over the limit, so the length is refused while the pointer is valid; the call after
  // it has a small length but no input buffer.
  std::vector<std::uint8_t> huge(wire::kMaxBufferSize + 1);
  EXPECT_FALSE(port_->IoControl(h, 0x222200, huge.data(), static_cast<std::uint32_t>(huge.size()),
                                huge.data(), 8, returned));
  EXPECT_EQ(GetLastSystemError(), win32::kInvalidParameter);
  EXPECT_FALSE(port_->IoControl(h, 0x222200, nullptr, 8, small, 8, returned));
  EXPECT_EQ(GetLastSystemError(), win32::kInvalidParameter);
  // The script answers three frames in all and this is the third. Had one of the refused calls
  // sent a frame, it would have used up the last answer and this call would time out.
  ASSERT_TRUE(port_->IoControl(h, 0x222200, small, 8, small, 8, returned));
  EXPECT_EQ(returned, 8u);
  EXPECT_EQ(small[7], 8);
  port_->Close(h);
}

// Unlike a malformed reply, a timeout leaves the handle usable. The next call must then tell its
// own reply from the late one by the sequence number.
TEST_F(EmulatedPortTest, ALateReplyTimesOutAndIsSkippedByTheNextCall) {
  ScriptedBridge bridge(folder_, "0000-i1001", [](int fd) {
    Greet(fd);
    const auto first = ReadFrame(fd);
    if (!first) return;
    // The reply leaves at about 500 ms. The first call gives up at 300 ms and the second is sent
    // right after, so the late reply reaches the second call some 200 ms into its wait. A sleep
    // well beyond 600 ms would make that call time out too.
    std::this_thread::sleep_for(kBound + 200ms);
    SendHeader(fd, wire::MakeReply(first->header.sequence, 0, 4));
    SendAll(fd, "late", 4);
    if (const auto second = ReadFrame(fd)) {
      SendHeader(fd, wire::MakeReply(second->header.sequence, 0, 4));
      SendAll(fd, "mine", 4);
    }
    AwaitClose(fd);
  });
  const PortHandle h = port_->Open(bridge.Path());
  ASSERT_NE(h, kInvalidPortHandle);
  char buffer[4] = {};
  std::uint32_t returned = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(port_->IoControl(h, test::Code(test::fn::Probe), buffer, 4, buffer, 4, returned));
  EXPECT_EQ(GetLastSystemError(), win32::kSemTimeout);
  const auto waited = std::chrono::steady_clock::now() - start;
  // The lower bound catches a client that reports a timeout without having waited.
  EXPECT_GE(waited, kBound);
  EXPECT_LT(waited, kBound + 2s);
  ASSERT_TRUE(port_->IoControl(h, test::Code(test::fn::Probe), buffer, 4, buffer, 4, returned));
  EXPECT_EQ(std::string(buffer, 4), "mine");
  port_->Close(h);
}

TEST_F(EmulatedPortTest, CloseEndsTheConnectionAndTheHandle) {
  // Declared before the bridge, so it outlives the thread that writes to it.
  std::atomic<bool> sawEnd{false};
  ScriptedBridge bridge(folder_, "0000-i1001", [&](int fd) {
    Greet(fd);
    AwaitClose(fd);
    sawEnd = true;
  });
  const PortHandle h = port_->Open(bridge.Path());
  ASSERT_NE(h, kInvalidPortHandle);
  port_->Close(h);
  EXPECT_TRUE(test::WaitUntil([&] { return sawEnd.load(); }));
  std::uint32_t returned = 0;
  EXPECT_FALSE(port_->IoControl(h, 0x222278, nullptr, 0, nullptr, 0, returned));
  // A closed handle is unknown to the port, which differs from the kDeviceNotConnected of an open
  // handle whose connection is dead.
  EXPECT_EQ(GetLastSystemError(), win32::kInvalidHandle);
  port_->Close(h);  // a second close of the same handle is harmless
}

TEST_F(EmulatedPortTest, ConcurrentCallsOnOneHandleNeverShareTheSocket) {
  std::atomic<int> overlaps{0};
  ScriptedBridge bridge(folder_, "0000-i1001", [&](int fd) {
    Greet(fd);
    // The loop ends when the client closes its handle and ReadFrame finds the end of the stream.
    while (const auto f = ReadFrame(fd)) {
      std::this_thread::sleep_for(100us);
      std::uint8_t extra;
      // After a pause, looks for bytes of a further request. One that is there before this reply
      // has been sent means two calls were on the socket at once. MSG_PEEK leaves the byte in
      // place for the next ReadFrame, and MSG_DONTWAIT returns at once when there is none.
      if (::recv(fd, &extra, 1, MSG_DONTWAIT | MSG_PEEK) > 0) ++overlaps;
      SendHeader(fd, wire::MakeReply(f->header.sequence, 0, f->header.inSize));
      SendAll(fd, f->payload.data(), f->payload.size());
    }
  });
  const PortHandle h = port_->Open(bridge.Path());
  ASSERT_NE(h, kInvalidPortHandle);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  // Four threads make 50 calls each. Every request carries its thread and round in the first two
  // bytes, so an echo handed to the wrong caller shows up as a mismatch.
  for (std::uint8_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint8_t i = 0; i < 50; ++i) {
        std::uint8_t b[4] = {t, i, 0xA5, 0x5A};
        std::uint32_t returned = 0;
        if (!port_->IoControl(h, 0x2220A4, b, 4, b, 4, returned) || returned != 4 || b[0] != t ||
            b[1] != i)
          ++wrong;
      }
    });
  }
  // Joined before the counters are read and the handle is closed, as the threads use both the
  // handle and the counters by reference.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(overlaps.load(), 0);
  port_->Close(h);
}

TEST_F(EmulatedPortTest, EnumerationListsSocketsInNameOrderWithTheirInstances) {
  std::vector<int> fds;
  // Created out of order, so a sorted result cannot come from the order of creation. The
  // descriptors stay open until the end because an entry nobody listens on is not listed.
  for (const char* name : {"0001-i1002", "0000-i1001", "0010-i77", "junk", ".hidden"}) {
    fds.push_back(BoundSocket(folder_ + "/" + name, true));  // a socket nobody listens on is gone
    ASSERT_GE(fds.back(), 0) << name;
  }
  std::ofstream(folder_ + "/0002-i1003") << "a plain file is no interface";
  ASSERT_EQ(::mkdir((folder_ + "/0003-i1004").c_str(), 0700), 0);

  std::vector<InterfaceEntry> entries;
  ASSERT_TRUE(port_->Enumerate(kBridgeInterfaceClass, entries));
  ASSERT_EQ(entries.size(), 4u);
  // Of the five sockets the hidden one is left out, and the plain file and the folder are no
  // sockets. The name junk holds no instance, so it is listed with 0.
  const std::pair<const char*, std::uint32_t> expected[] = {
      {"0000-i1001", 1001}, {"0001-i1002", 1002}, {"0010-i77", 77}, {"junk", 0}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(entries[i].devicePath, folder_ + "/" + expected[i].first);
    EXPECT_EQ(entries[i].deviceInstance, expected[i].second);
  }
  std::uint32_t instance = 0;
  EXPECT_TRUE(port_->InstanceAt(kBridgeInterfaceClass, 2, instance));
  EXPECT_EQ(instance, 77u);
  // Position 3 is junk: the entry is there but its instance is unknown. Position 4 lies past the
  // last entry.
  EXPECT_FALSE(port_->InstanceAt(kBridgeInterfaceClass, 3, instance)) << "cannot tell";
  EXPECT_FALSE(port_->InstanceAt(kBridgeInterfaceClass, 4, instance)) << "no such position";
  for (int fd : fds) ::close(fd);

  // Another class, or no emulator ever ran: nothing present, and no failure.
  EXPECT_TRUE(port_->Enumerate("{00000000-0000-0000-0000-000000000000}", entries));
  EXPECT_TRUE(entries.empty());
}

TEST(DeviceDirectory, EnvironmentDecidesInOrder) {
  // Each put back as it was when the test ends.
  const ScopedEnv timeout("ZEBL_REPLY_TIMEOUT_MS", nullptr);
  {
    const ScopedEnv dir("ZEBL_DEVICE_DIR", "/x/devices"), runtime("XDG_RUNTIME_DIR", "/run/user/5");
    EXPECT_EQ(DeviceDirectory(), "/x/devices");
  }
  {
    const ScopedEnv dir("ZEBL_DEVICE_DIR", ""), runtime("XDG_RUNTIME_DIR", "/run/user/5");
    EXPECT_EQ(DeviceDirectory(), "/run/user/5/zebl");
  }
  {
    const ScopedEnv dir("ZEBL_DEVICE_DIR", nullptr), runtime("XDG_RUNTIME_DIR", nullptr);
    std::string error;
    // With neither variable set, the base comes from the platform's runtime folder and the same
    // subfolder is added.
    EXPECT_EQ(DeviceDirectory(), platform::RuntimeDirectory(error) + "/zebl");
  }

  // Whole numbers from 1 to 600000 are taken as milliseconds. A value just outside, a trailing
  // letter, a sign or a number too large for 64 bits gives the default; nothing is clamped to the
  // nearest limit.
  const std::pair<const char*, std::chrono::milliseconds> timeouts[] = {
      {"250", 250ms},
      {"1", 1ms},
      {"600000", 600000ms},
      {"0", kDefaultReplyTimeout},
      {"600001", kDefaultReplyTimeout},
      {"12x", kDefaultReplyTimeout},
      {"-5", kDefaultReplyTimeout},
      {"99999999999999999999", kDefaultReplyTimeout},
  };
  for (const auto& [text, expected] : timeouts) {
    const ScopedEnv value("ZEBL_REPLY_TIMEOUT_MS", text);
    EXPECT_EQ(ReplyTimeout(), expected) << text;
  }
}

TEST(Wire, HeadersSurviveTheRoundTripAndBadOnesAreRefused) {
  for (const wire::FrameHeader& h :
       {wire::MakeRequest(7, 0x222200, 152, 152), wire::MakeReply(0xFFFFFFFF, 0, 96),
        wire::MakeReply(3, 1167, 0), wire::MakeGreeting(32, 1001)}) {
    EXPECT_EQ(wire::Decode(wire::Encode(h)), h);
  }
  // A valid request that each case copies and spoils in one respect. The input case changes two
  // fields because a request's payload length must equal its input size; changing one alone would
  // be refused for the mismatch, which the last case tests with 151 against 152.
  const wire::HeaderBytes good = wire::Encode(wire::MakeRequest(1, 0x222200, 152, 152));
  const std::vector<std::pair<const char*, std::function<void(wire::HeaderBytes&)>>> bad = {
      {"magic", [](wire::HeaderBytes& b) { b[3] ^= 1; }},
      {"version", [](wire::HeaderBytes& b) { b[4] = 2; }},
      {"kind", [](wire::HeaderBytes& b) { b[6] = 9; }},
      {"input above the limit",
       [](wire::HeaderBytes& b) {
         wire::PutU32(&b[16], wire::kMaxBufferSize + 1);
         wire::PutU32(&b[24], wire::kMaxBufferSize + 1);
       }},
      {"output above the limit", [](wire::HeaderBytes& b) { wire::PutU32(&b[20], 0x7FFFFFFF); }},
      {"payload unlike input", [](wire::HeaderBytes& b) { wire::PutU32(&b[24], 151); }},
  };
  for (const auto& [what, change] : bad) {
    wire::HeaderBytes b = good;
    change(b);
    EXPECT_FALSE(wire::Decode(b)) << what;
  }

  EXPECT_EQ(wire::InterfaceEntryName(3, 1004), "0003-i1004");
  // Padding the slot to four digits makes text order equal slot order: 0009-i1 sorts before
  // 0010-i1, whereas a bare 9 would sort after 10.
  EXPECT_LT(wire::InterfaceEntryName(9, 1), wire::InterfaceEntryName(10, 1));
  const auto parsed = wire::ParseInterfaceEntryName("0012-i4711");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->slot, 12u);
  EXPECT_EQ(parsed->instance, 4711u);
  // A name needs four decimal digits, then -i, then a nonzero decimal instance that fits 32 bits;
  // 12345678901 does not.
  for (const char* name :
       {"", "control", "12-i5", "0001-i", "0001-i0", "0001-ix", "00a1-i5", "0001-i12345678901"}) {
    EXPECT_FALSE(wire::ParseInterfaceEntryName(name)) << name;
  }
}

}  // namespace
}  // namespace kl80x::port
