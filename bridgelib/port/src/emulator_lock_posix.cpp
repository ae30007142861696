// SPDX-License-Identifier: MIT
// Open-file-description locks: a test of the lock takes nothing, and the lock goes with the last
// descriptor of the emulator's open, at any end of the process.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kl80x/platform/unique_fd.h"
#include "kl80x/port/emulator_lock.h"

namespace kl80x::port {
namespace {

std::string LockPath(const std::string& folder) {
  return folder + "/" + std::string(kEmulatorLockName);
}

}  // namespace

bool EmulatorHoldsFolder(const std::string& folder) {
  const platform::UniqueFd fd(
      ::open(LockPath(folder).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  if (::fcntl(fd.get(), F_OFD_GETLK, &probe) != 0) return false;
  return probe.l_type != F_UNLCK;
}

int HoldEmulatorLock(const std::string& folder) {
  platform::UniqueFd fd(::open(LockPath(folder).c_str(),
                               O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd.valid()) return -1;
  struct flock hold {};
  hold.l_type = F_RDLCK;
  hold.l_whence = SEEK_SET;
  if (::fcntl(fd.get(), F_OFD_SETLK, &hold) != 0) return -1;
  return fd.release();
}

}  // namespace kl80x::port
