// SPDX-License-Identifier: MIT
// The emulated port's client against a peer that may send anything: the input is the whole
// stream the peer sends (greeting, replies, whatever), and the port opens the bridge and makes
// a few I/O-control calls on it, as the library would.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "fuzz_support.h"
#include "kl80x/port/emulated_port.h"
#include "kl80x/port/wire.h"

namespace {

using namespace kl80x;

// A listening socket in a private interface folder and a thread that answers every connection
// with the bytes of the current input, then reads until the port lets go.
class Peer {
 public:
  Peer() {
    const std::string folder = dir_.Path() + "/" + std::string(port::kBridgeInterfaceClass);
    if (::mkdir(folder.c_str(), 0700) != 0) fuzz::Fail("cannot create the interface folder");
    path_ = folder + "/" + port::wire::InterfaceEntryName(0, 1001);
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (listenFd_ < 0 || path_.size() >= sizeof addr.sun_path) fuzz::Fail("no socket");
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 4) != 0)
      fuzz::Fail("cannot listen");
    thread_ = std::thread([this] { Serve(); });
  }
  ~Peer() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    ::shutdown(listenFd_, SHUT_RDWR);
    thread_.join();
    ::close(listenFd_);
  }

  const std::string& Path() const { return path_; }
  void SetStream(std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    stream_.assign(bytes.begin(), bytes.end());
  }

 private:
  void Serve() {
    for (;;) {
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        std::lock_guard lock(mutex_);
        if (stop_) return;
        continue;
      }
      std::vector<std::uint8_t> stream;
      {
        std::lock_guard lock(mutex_);
        stream = stream_;
      }
      std::size_t sent = 0;
      while (sent < stream.size()) {
        const ssize_t w = ::send(fd, stream.data() + sent, stream.size() - sent, MSG_NOSIGNAL);
        if (w <= 0) break;
        sent += static_cast<std::size_t>(w);
      }
      ::shutdown(fd, SHUT_WR);
      char sink[4096];
      while (::recv(fd, sink, sizeof sink, 0) > 0) {
      }
      ::close(fd);
    }
  }

  fuzz::ScratchDir dir_;
  std::string path_;
  int listenFd_ = -1;
  std::mutex mutex_;
  bool stop_ = false;
  std::vector<std::uint8_t> stream_;
  std::thread thread_;
};

// Output sizes the library asks for (probe, device descriptor, information, record, control
// request, string request) and the protocol's limit.
constexpr std::uint32_t kOutSizes[8] = {0, 4, 18, 96, 152, 522, 530, port::wire::kMaxBufferSize};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Peer peer;
  // The reply bound only guards against a port that waits for bytes that never come: the peer
  // always ends its stream.
  static const std::unique_ptr<port::DriverPort> driver =
      port::MakeEmulatedPort({"", std::chrono::milliseconds(10000)});
  fuzz::Input in(data, size);
  // The first byte: how many calls (1 to 4); then one byte per call for its output size.
  const int calls = 1 + (in.Byte() & 3);
  std::uint32_t outSizes[4];
  for (int i = 0; i < 4; ++i) outSizes[i] = kOutSizes[in.Byte() & 7];
  peer.SetStream(in.Rest());

  const port::PortHandle h = driver->Open(peer.Path());
  if (h == port::kInvalidPortHandle) {
    if (port::GetLastSystemError() == 0) fuzz::Fail("a failed open left no error");
    return 0;
  }
  for (int i = 0; i < calls; ++i) {
    // Buffers of exactly the sizes given, so that AddressSanitizer sees any byte past them.
    const std::uint32_t outSize = outSizes[i];
    std::vector<std::uint8_t> request(outSize, 0), reply(outSize, 0);
    std::uint32_t returned = 0xFFFFFFFF;
    const bool ok = driver->IoControl(h, 0x222000 + 4 * 128, request.data(), outSize, reply.data(),
                                      outSize, returned);
    if (ok && returned > outSize) fuzz::Fail("more bytes returned than the output holds");
    if (!ok && returned != 0) fuzz::Fail("a failed call reports bytes returned");
    if (!ok && port::GetLastSystemError() == 0) fuzz::Fail("a failed call left no error");
  }
  driver->Close(h);
  return 0;
}
