// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kl80x/platform/durable_file.h"
#include "kl80x/platform/unique_fd.h"

namespace kl80x::platform {
namespace {

std::string Why(const std::string& what, int e) {
  return what + ": " + std::strerror(e);
}

void SyncFolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) ::fsync(fd.get());
}

}  // namespace

bool AppendDurably(const std::string& path, std::string_view text, std::string& error) {
  struct stat st {};
  const bool existed = ::lstat(path.c_str(), &st) == 0;
  UniqueFd fd(::open(path.c_str(),
                     O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd.valid()) return error = Why("cannot open " + path, errno), false;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return error = "cannot use " + path + ": not a regular file", false;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return error = Why("cannot write " + path, n < 0 ? errno : EIO), false;
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return error = Why("cannot sync " + path, errno), false;
  if (!existed) SyncFolderOf(path);
  return true;
}

bool ReadWholeFile(const std::string& path, std::string& text, bool& missing, std::string& error) {
  text.clear();
  missing = false;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) {
    if (errno == ENOENT) return missing = true, true;
    return error = Why("cannot read " + path, errno), false;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return error = "cannot read " + path + ": not a regular file", false;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return error = Why("cannot read " + path, errno), false;
    if (n == 0) return true;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

bool RemoveDurably(const std::string& path, std::string& error) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return error = Why("cannot remove " + path, errno), false;
  SyncFolderOf(path);
  return true;
}

}  // namespace kl80x::platform
