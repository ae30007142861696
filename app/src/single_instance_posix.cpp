#include "kl80x/app/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "kl80x/log/format.h"
#include "kl80x/port/private_directory.h"

namespace kl80x {

SingleInstanceGuard::~SingleInstanceGuard() {
  if (fd_ >= 0) ::close(fd_);
}

void SingleInstanceGuard::Release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

SingleInstanceGuard::Result SingleInstanceGuard::Acquire(std::string_view name) {
  if (fd_ >= 0) return Result::Acquired;
  if (name.empty() || name.find('/') != std::string_view::npos) return Result::Failed;
  const std::string dir = InstanceGuardDirectory();
  if (dir.empty()) return Result::Failed;
  const std::string path = Format("%s/%s.lock", dir, name);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Result::Failed;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    return error == EWOULDBLOCK ? Result::HeldElsewhere : Result::Failed;
  }
  fd_ = fd;
  return Result::Acquired;
}

std::string InstanceGuardDirectory() {
  // Never a guessable name in a shared folder: another user who made it first could keep every
  // start from running. The runtime folder is the user's own, or inside the user's home.
  const std::string dir = port::UserRuntimeDirectory();
  if (dir.empty() || !port::MakePrivateDirectory(dir).empty()) return {};
  return dir;
}

}  // namespace kl80x
