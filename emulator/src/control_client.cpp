// SPDX-License-Identifier: MIT
#include "control_client.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "kl80x/platform/private_directory.h"
#include "kl80x/platform/unique_fd.h"
#include "kl80x/port/wire.h"
#include "unix_socket.h"

namespace kl80x::emulator {
namespace {

// Carries out one request and reply over the emulator's Unix socket: check the folder, connect,
// send the arguments, shut down the sending half, then collect bytes until the stream ends, a
// receive fails or the reply outgrows kMaxReply. The reply's first line, OK or ERROR, then picks
// the output stream and the exit code.
constexpr std::size_t kMaxReply = 16u << 20;

}  // namespace

int RunControlClient(const std::vector<std::string>& args, const std::string& deviceDirectory) {
  // Commands go only to an emulator in a folder of ours: another user's could answer anything.
  struct stat st {};
  // A problem counts only when something exists at the path. A missing folder goes on to Connect
  // and is reported as no emulator serving it.
  if (const std::string problem = platform::PrivateDirectoryProblem(deviceDirectory);
      !problem.empty() && ::lstat(deviceDirectory.c_str(), &st) == 0) {
    std::fprintf(stderr, "kl80x-emulator ctl: device directory refused: %s\n", problem.c_str());
    return 2;
  }
  const std::string path = deviceDirectory + "/" + std::string(port::wire::kControlSocketName);
  const platform::UniqueFd s(Connect(path));
  if (!s.valid()) {
    std::fprintf(stderr, "kl80x-emulator ctl: no emulator is serving %s\n",
                 deviceDirectory.c_str());
    return 2;
  }
  // The request: every argument followed by a NUL byte; the end of the stream ends it.
  std::string request;
  for (const std::string& a : args) {
    request += a;
    request.push_back('\0');
  }
  // The five seconds limit each send or receive call, not the whole exchange.
  timeval tv{};
  tv.tv_sec = 5;
  ::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::size_t sent = 0;
  while (sent < request.size()) {
    // Without MSG_NOSIGNAL, a peer that has closed would kill this process with SIGPIPE instead of
    // giving an error to report.
    const ssize_t w = ::send(s.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (w <= 0) {
      if (w < 0 && errno == EINTR) continue;
      std::fprintf(stderr, "kl80x-emulator ctl: lost the emulator\n");
      return 2;
    }
    sent += static_cast<std::size_t>(w);
  }
  ::shutdown(s.get(), SHUT_WR);
  std::string reply;
  char buffer[4096];
  for (;;) {
    const ssize_t r = ::recv(s.get(), buffer, sizeof buffer, 0);
    if (r > 0) {
      reply.append(buffer, static_cast<std::size_t>(r));
      if (reply.size() > kMaxReply) break;
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    // End of stream, timeout and error all end here; the reply's first line decides what they
    // mean.
    break;
  }
  const bool ok = reply.starts_with("OK\n");
  if (!ok && !reply.starts_with("ERROR\n")) {
    std::fprintf(stderr, "kl80x-emulator ctl: no answer from the emulator\n");
    return 2;
  }
  // 3 and 6 are the lengths of "OK\n" and "ERROR\n".
  const std::string_view text = std::string_view(reply).substr(ok ? 3 : 6);
  std::fwrite(text.data(), 1, text.size(), ok ? stdout : stderr);
  return ok ? 0 : 1;
}

}  // namespace kl80x::emulator
