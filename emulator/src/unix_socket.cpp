#include "unix_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kl80x/log/format.h"

namespace kl80x::emulator {
namespace {

constexpr int kBacklog = 64;

bool FillAddress(const std::string& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

}  // namespace

bool FitsSocketAddress(const std::string& path) {
  sockaddr_un addr{};
  return FillAddress(path, addr);
}

int Listen(const std::string& path, std::string& error) {
  sockaddr_un addr{};
  if (!FillAddress(path, addr)) {
    error = Format("socket path too long: %s", path);
    return -1;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = Format("socket: %s", std::string(std::strerror(errno)));
    return -1;
  }
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, kBacklog) != 0) {
    error = Format("cannot listen on %s: %s", path, std::string(std::strerror(errno)));
    ::close(fd);
    ::unlink(path.c_str());
    return -1;
  }
  return fd;
}

int Connect(const std::string& path) {
  sockaddr_un addr{};
  if (!FillAddress(path, addr)) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SomeoneListens(const std::string& path) {
  const int fd = Connect(path);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace kl80x::emulator
