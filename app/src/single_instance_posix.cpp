#include "kl80x/app/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "kl80x/log/format.h"

namespace kl80x {

namespace {

// A directory of this user's that nobody else may write to.
bool IsPrivateDirectory(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 022) == 0;
}

}  // namespace

SingleInstanceGuard::~SingleInstanceGuard() {
  if (fd_ >= 0) ::close(fd_);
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
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
    if (IsPrivateDirectory(runtime)) return runtime;
  }
  const std::string fallback = Format("/tmp/kl80x-%u", static_cast<unsigned>(::getuid()));
  if (::mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST) return {};
  // Someone else may have made the folder first: use it only when it is ours and closed.
  if (!IsPrivateDirectory(fallback)) return {};
  return fallback;
}

}  // namespace kl80x
