// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "kl80x/platform/directory.h"
#include "kl80x/platform/private_directory.h"
#include "private_directory_posix.h"

namespace kl80x::platform {

// Opens a folder and keeps its descriptor, so that later work is tied to that folder and not to
// whatever its path names by then. Open stores the path even when it fails, which lets PathOf
// serve error messages, but sets the descriptor only on success. OpenPrivate creates and checks
// the folder by path, then opens it and checks again through the descriptor.
std::string Directory::Open(const std::string& path, Links links) {
  fd_.reset();
  path_ = path;
  if (path.empty()) return "no directory is named";
  const int noFollow = links == Links::Refuse ? O_NOFOLLOW : 0;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | noFollow | O_CLOEXEC));
  if (!fd.valid()) {
    // Saved because the lstat below may overwrite errno.
    const int error = errno;
    // With O_DIRECTORY a link at the name gives ENOTDIR rather than ELOOP.
    struct stat st {};
    if (error == ELOOP ||
        (error == ENOTDIR && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)))
      return path + " is a symbolic link, not a directory";
    errno = error;
    return "cannot open " + path + ": " + std::strerror(errno);
  }
  fd_ = std::move(fd);
  return {};
}

std::string Directory::OpenPrivate(const std::string& path, bool* created) {
  struct stat before {};
  // Looked up before MakePrivateDirectory, since afterwards the folder exists whether or not this
  // call made it.
  const bool missing = !path.empty() && ::lstat(path.c_str(), &before) != 0 && errno == ENOENT;
  if (created) *created = false;
  if (std::string problem = MakePrivateDirectory(path); !problem.empty()) return problem;
  if (std::string problem = Open(path); !problem.empty()) return problem;
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) {
    const std::string problem = "cannot inspect " + path + ": " + std::strerror(errno);
    fd_.reset();
    return problem;
  }
  // A folder that fails the check is closed again, so IsOpen stays false.
  if (std::string problem = PrivateStatProblem(path, st); !problem.empty()) {
    fd_.reset();
    return problem;
  }
  if (created) *created = missing;
  return {};
}

bool Directory::IsOpen() const {
  return fd_.valid();
}

std::string Directory::PathOf(const std::string& name) const {
  return path_ + "/" + name;
}

int Directory::Fd() const {
  return fd_.get();
}

}  // namespace kl80x::platform
