// SPDX-License-Identifier: MIT
#include "unix_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kl80x/log/format.h"
#include "kl80x/platform/local_socket.h"
#include "kl80x/platform/unique_fd.h"

namespace kl80x::emulator {
namespace {

// Makes, connects and probes Unix-domain stream sockets, holding each descriptor in a UniqueFd so
// that a failing return closes it. A listener already listens under a dot-prefixed name before a
// rename shows it at its public path. ListenHidden therefore comes before Reveal, with the same
// path, from which each derives the hidden name.
constexpr int kBacklog = 64;

// "/run/b0" becomes "/run/.b0"; staying in the same folder keeps the later rename within one file
// system.
std::string HiddenName(const std::string& path) {
  const std::size_t slash = path.rfind('/') + 1;  // 0 when there is none
  return path.substr(0, slash) + "." + path.substr(slash);
}

}  // namespace

bool FitsSocketAddress(const std::string& path) {
  return platform::SocketPathUsable(path);
}

int ListenHidden(const std::string& path, std::string& error) {
  // The extra character stands for the dot that the hidden name adds.
  if (!FitsSocketAddress(path + ".")) {
    error = Format("socket name too long: %s", path);
    return -1;
  }
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    error = Format("socket: %s", std::string(std::strerror(errno)));
    return -1;
  }
  const std::string hidden = HiddenName(path);
  ::unlink(hidden.c_str());
  if (platform::BindLocalSocket(fd.get(), hidden) != 0 || ::listen(fd.get(), kBacklog) != 0) {
    // The message takes errno before the clean-up calls can overwrite it.
    error = Format("cannot listen on %s: %s", path, std::string(std::strerror(errno)));
    fd.reset();
    ::unlink(hidden.c_str());
    return -1;
  }
  return fd.release();
}

bool Reveal(const std::string& path, std::string& error) {
  const std::string hidden = HiddenName(path);
  // An entry already at the path is replaced in one step, and the socket goes on listening
  // throughout.
  if (::rename(hidden.c_str(), path.c_str()) != 0) {
    error = Format("cannot listen on %s: %s", path, std::string(std::strerror(errno)));
    ::unlink(hidden.c_str());
    return false;
  }
  return true;
}

void ForgetHidden(const std::string& path) {
  ::unlink(HiddenName(path).c_str());
}

int Listen(const std::string& path, std::string& error) {
  // The socket is bound under a hidden name and renamed into place once it listens.
  platform::UniqueFd fd(ListenHidden(path, error));
  if (!fd.valid() || !Reveal(path, error)) return -1;
  return fd.release();
}

int Connect(const std::string& path) {
  if (!FitsSocketAddress(path)) return -1;
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid() || platform::ConnectLocalSocket(fd.get(), path) != 0) return -1;
  return fd.release();
}

bool SomeoneListens(const std::string& path) {
  // The temporary closes the probing connection at the end of the statement.
  return platform::UniqueFd(Connect(path)).valid();
}

}  // namespace kl80x::emulator
