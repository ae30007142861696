// SPDX-License-Identifier: MIT
// Arbitrary client bytes through the emulator's reading, framing, dispatch and chip: the input
// is what a client sends on a freshly opened bridge, and every frame that comes back must be a
// well-formed reply to the request it answers, in order.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "emulator_server.h"
#include "unix_socket.h"

namespace {

using namespace kl80x;
namespace wire = port::wire;

// The requests in the client's bytes that the emulator may answer, as it would frame them:
// sequence and output size of each whole, well-formed request until the first that is not.
struct Asked {
  std::uint32_t sequence;
  std::uint32_t outSize;
};
std::vector<Asked> RequestsIn(std::span<const std::uint8_t> bytes) {
  std::vector<Asked> asked;
  std::size_t pos = 0;
  while (bytes.size() - pos >= wire::kHeaderSize) {
    const auto h = wire::Decode(
        std::span<const std::uint8_t, wire::kHeaderSize>(bytes.data() + pos, wire::kHeaderSize));
    if (!h || h->kind != wire::FrameKind::Request) break;
    if (bytes.size() - pos - wire::kHeaderSize < h->payloadLength) break;
    asked.push_back({h->sequence, h->outSize});
    pos += wire::kHeaderSize + h->payloadLength;
  }
  return asked;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::ScratchDir scratch;
  fuzz::ServedEmulator served(scratch, 1);
  served.Serve();

  const int fd = emulator::Connect(served.BridgePath(0));
  if (fd < 0) fuzz::Fail("cannot connect to the bridge");
  timeval bound{10, 0};  // a bound against an emulator that never ends the connection
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  std::size_t sent = 0;
  while (sent < size) {
    const ssize_t w = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (w <= 0) break;  // the emulator closed the connection: what it answered still counts
    sent += static_cast<std::size_t>(w);
  }
  ::shutdown(fd, SHUT_WR);
  std::vector<std::uint8_t> got;
  std::uint8_t chunk[4096];
  for (;;) {
    const ssize_t r = ::recv(fd, chunk, sizeof chunk, 0);
    if (r > 0) {
      got.insert(got.end(), chunk, chunk + r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      fuzz::Fail("the emulator neither answered nor closed within 10 s");
    break;
  }
  ::close(fd);

  // The greeting, then one reply per request answered, each whole.
  const std::vector<Asked> asked = RequestsIn({data, size});
  std::size_t pos = 0, answered = 0;
  bool greeted = false;
  while (got.size() - pos >= wire::kHeaderSize) {
    const auto h = wire::Decode(
        std::span<const std::uint8_t, wire::kHeaderSize>(got.data() + pos, wire::kHeaderSize));
    if (!h) fuzz::Fail("the emulator sent a frame that does not decode");
    if (!greeted) {
      if (h->kind != wire::FrameKind::Greeting || h->status != 0)
        fuzz::Fail("a fresh bridge did not greet its first client");
      greeted = true;
    } else {
      if (h->kind != wire::FrameKind::Reply) fuzz::Fail("the emulator sent a non-reply");
      if (answered >= asked.size()) fuzz::Fail("a reply to a request that was never made");
      if (h->sequence != asked[answered].sequence) fuzz::Fail("a reply out of order");
      if (!wire::FitsRequest(*h, asked[answered].outSize))
        fuzz::Fail("a reply larger than its request's output");
      ++answered;
    }
    if (got.size() - pos - wire::kHeaderSize < h->payloadLength)
      fuzz::Fail("the emulator cut a reply short");
    pos += wire::kHeaderSize + h->payloadLength;
  }
  if (!greeted || pos != got.size()) fuzz::Fail("the emulator's stream ends inside a frame");
  return 0;
}
