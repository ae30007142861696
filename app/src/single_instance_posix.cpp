#include "kl80x/app/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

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
  problem_.clear();
  if (name.empty() || name.find('/') != std::string_view::npos) {
    problem_ = "the guard's name is not a file name";
    return Result::Failed;
  }
  const std::string dir = InstanceGuardDirectory(&problem_);
  if (dir.empty()) return Result::Failed;
  const std::string path = Format("%s/%s.lock", dir, name);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    problem_ = Format("%s: %s", path, std::string(std::strerror(errno)));
    return Result::Failed;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return Result::HeldElsewhere;
    problem_ = Format("%s: %s", path, std::string(std::strerror(error)));
    return Result::Failed;
  }
  fd_ = fd;
  return Result::Acquired;
}

std::string InstanceGuardDirectory(std::string* problem) {
  // Never a guessable name in a shared folder: another user who made it first could keep every
  // start from running. A runtime folder that is not private (a 0755 folder, /tmp, another
  // user's after su) is passed over for the one inside the user's home.
  std::vector<std::string> places{port::UserRuntimeDirectory()};
  if (std::string home = port::HomeRuntimeDirectory(); home != places.front())
    places.push_back(std::move(home));
  std::string problems;
  for (const std::string& dir : places) {
    const std::string why =
        dir.empty() ? "no home folder is known" : port::MakePrivateDirectory(dir);
    if (why.empty()) return dir;
    problems += problems.empty() ? why : "; " + why;
  }
  if (problem != nullptr) *problem = "no private folder for the single-instance guard: " + problems;
  return {};
}

}  // namespace kl80x
