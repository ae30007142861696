/*
 * Lets one process at a time hold a name by binding a Unix socket to it: the bound descriptor kept
 * in fd_ is the hold, and closing it frees the name.
 */
#include "kl80x/app/single_instance.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "kl80x/log/format.h"

namespace kl80x {

SingleInstanceGuard::~SingleInstanceGuard() {
  if (fd_ >= 0) ::close(fd_);
}

SingleInstanceGuard::Result SingleInstanceGuard::Acquire(std::string_view name) {
  if (fd_ >= 0) return Result::Acquired;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A leading zero byte puts the name in the abstract namespace; it is not zero-terminated.
  if (name.empty() || name.size() + 1 > sizeof address.sun_path) return Result::Failed;
  address.sun_path[0] = '\0';
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  // Every byte within the length counts as part of an abstract name, so it stops at the last
  // character: a 5-character name gives the path's offset + 1 + 5.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Result::Failed;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    // Saved first, because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    return error == EADDRINUSE ? Result::HeldElsewhere : Result::Failed;
  }
  fd_ = fd;
  return Result::Acquired;
}

std::string InstanceGuardNameForUser() {
  return Format("%s-%u", kInstanceGuardName, static_cast<unsigned>(::getuid()));
}

}  // namespace kl80x
