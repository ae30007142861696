// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "kl80x/platform/lock_file.h"

namespace kl80x::platform {

// Takes an exclusive flock on a regular file, created if needed, and keeps the descriptor in fd_;
// a valid fd_ means the lock is already held. A lock held through another open of the file gives
// HeldElsewhere and leaves error untouched.
LockFile::Result LockFile::Acquire(const std::string& path, std::string& error) {
  if (fd_.valid()) return Result::Acquired;
  // Non-blocking: a FIFO planted at the name would otherwise hold the open forever.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    error = "cannot open the lock file " + path + ": " +
            (errno == ELOOP ? std::string("it is a symbolic link") : std::strerror(errno));
    return Result::Failed;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "cannot use the lock file " + path + ": not a regular file";
    return Result::Failed;
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Result::HeldElsewhere;
    error = "cannot lock " + path + ": " + std::strerror(errno);
    return Result::Failed;
  }
  // Stored only once locked, so a failed call leaves fd_ invalid and a later Acquire tries again.
  fd_ = std::move(fd);
  return Result::Acquired;
}

}  // namespace kl80x::platform
