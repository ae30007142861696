// The logger's platform side on POSIX systems: an exclusive advisory lock stands in for
// deny-write sharing, renameat2 for a rename that refuses to replace, and the kernel's thread id.
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "kl80x/log/logger.h"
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

// The folder that holds `name`.
std::string FolderOf(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : name.substr(0, slash);
}

// Whether a link at `name`, owned by `linkOwner`, may be followed: as the kernel's
// protected-symlinks rule has it, in a folder that others can write (sticky or not), only the
// user's own links and those of the folder's owner.
bool MayFollow(const std::string& name, uid_t linkOwner) {
  struct stat folder {};
  if (::stat(FolderOf(name).c_str(), &folder) != 0) return false;
  if ((folder.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  return linkOwner == ::geteuid() || linkOwner == folder.st_uid;
}

int OpenFollowingOnlyTrustedLinks(const std::string& name) {
  constexpr int kFlags = O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC;
  const int fd = ::open(name.c_str(), kFlags | O_NOFOLLOW, 0644);
  if (fd >= 0 || errno != ELOOP) return fd;
  // A symbolic link stands at the name.
  struct stat before {};
  if (::lstat(name.c_str(), &before) != 0 || !S_ISLNK(before.st_mode) ||
      !MayFollow(name, before.st_uid))
    return -1;
  const int followed = ::open(name.c_str(), kFlags, 0644);
  if (followed < 0) return -1;
  // The link must still be the one that was judged.
  struct stat after {};
  if (::lstat(name.c_str(), &after) != 0 || after.st_ino != before.st_ino ||
      after.st_dev != before.st_dev || after.st_uid != before.st_uid) {
    ::close(followed);
    return -1;
  }
  return followed;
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
  const int fd = OpenFollowingOnlyTrustedLinks(name);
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
