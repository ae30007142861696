// SPDX-License-Identifier: MIT
// The logger's platform side on POSIX systems: an exclusive advisory lock stands in for
// deny-write sharing, renameat2 for a rename that refuses to replace, and the kernel's thread id.
// Only a regular file is ever logged to, so that no write can wait for a reader.
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "kl80x/log/logger.h"
#include "kl80x/platform/unique_fd.h"
#include "log_file.h"

namespace kl80x {

LocalTime SystemLocalTime() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // Breaking the time down is about 3 % of a line's cost; it changes once a second (the zone's
  // offset too changes only on a second's boundary), so each thread does it once a second.
  thread_local time_t t_second = -1;
  thread_local tm t_parts{};
  if (ts.tv_sec != t_second) {
    ::localtime_r(&ts.tv_sec, &t_parts);
    t_second = ts.tv_sec;
  }
  LocalTime lt;
  lt.year = t_parts.tm_year + 1900;
  lt.month = t_parts.tm_mon + 1;
  lt.day = t_parts.tm_mday;
  lt.hour = t_parts.tm_hour;
  lt.minute = t_parts.tm_min;
  lt.second = t_parts.tm_sec;
  lt.millisecond = static_cast<int>(ts.tv_nsec / 1000000);
  return lt;
}

namespace {
// The kernel's thread id costs a system call, about 30 % of a line; it never changes for a
// thread, so each thread asks once. A forked child is a new thread: it asks again.
thread_local std::uint32_t t_threadId = 0;
void ForgetThreadId() {
  t_threadId = 0;
}

// The folder that holds `name`, and the name inside it.
std::string FolderOf(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : name.substr(0, slash);
}
std::string BaseOf(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// What the kernel's protected-symlinks, protected-fifos and protected-regular rules trust in a
// folder that others can write: the user's own entries and those of the folder's owner. Links
// are judged in any folder that others can write, FIFOs and files in a sticky world-writable one
// (elsewhere anyone who can write the folder can replace them anyway).
struct FolderRule {
  struct stat folder {};
  bool OthersWrite() const { return (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0; }
  bool StickyShared() const {
    return (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
  }
  bool Trusted(uid_t owner) const { return owner == ::geteuid() || owner == folder.st_uid; }
};

// Opens the log file inside the folder through the folder's descriptor, so that what was judged
// is what gets opened. Anything but a regular file is refused before and after the open; the
// open never waits (O_NONBLOCK), and a regular file's writes never wait for a reader.
int OpenTrustedRegularFile(const std::string& name) {
  const platform::UniqueFd folder(::open(FolderOf(name).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return -1;
  FolderRule rule;
  if (::fstat(folder.get(), &rule.folder) != 0) return -1;
  const std::string base = BaseOf(name);

  struct stat found {};
  const bool exists = ::fstatat(folder.get(), base.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) return -1;
  const bool link = exists && S_ISLNK(found.st_mode);
  if (exists && !link && !S_ISREG(found.st_mode)) return -1;
  if (link && rule.OthersWrite() && !rule.Trusted(found.st_uid)) return -1;
  if (exists && !link && rule.StickyShared() && !rule.Trusted(found.st_uid)) return -1;

  constexpr int kFlags = O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  platform::UniqueFd fd(
      ::openat(folder.get(), base.c_str(), link ? kFlags : kFlags | O_NOFOLLOW, 0644));
  if (fd.get() < 0) return -1;
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return -1;
  if (link) {
    // The link must still be the one that was judged.
    struct stat after {};
    if (::fstatat(folder.get(), base.c_str(), &after, AT_SYMLINK_NOFOLLOW) != 0 ||
        after.st_ino != found.st_ino || after.st_dev != found.st_dev ||
        after.st_uid != found.st_uid)
      return -1;
  } else if (rule.StickyShared() && !rule.Trusted(opened.st_uid)) {
    return -1;  // planted between the look and the open
  }
  return fd.release();
}

}  // namespace

std::uint32_t SystemThreadId() {
  static const int registered = ::pthread_atfork(nullptr, nullptr, ForgetThreadId);
  (void)registered;
  if (t_threadId == 0) t_threadId = static_cast<std::uint32_t>(::gettid());
  return t_threadId;
}

namespace logfile {

std::FILE* OpenShared(const std::string& name) {
  const int fd = OpenTrustedRegularFile(name);
  if (fd < 0) return nullptr;
  // While one logger holds the file, another finds it locked and goes on without a file. A
  // filesystem that cannot lock at all still gets its log.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    ::close(fd);
    return nullptr;
  }
  std::FILE* file = ::fdopen(fd, "a+");
  if (file == nullptr) ::close(fd);
  return file;
}

std::int64_t SizeAtEnd(std::FILE* file) {
  if (::fseeko(file, 0, SEEK_END) != 0) return -1;
  return static_cast<std::int64_t>(::ftello(file));
}

int RenameNoReplace(const std::string& from, const std::string& to) {
  // A plain rename would silently replace an earlier rotated log of the same name.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return errno;
  // The filesystem lacks the flag; a hard link refuses an existing target just the same.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace logfile
}  // namespace kl80x
