#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "kl80x/log/format.h"
#include "kl80x/platform/unique_fd.h"
#include "platform.h"

namespace kl80x::cli::platform {
namespace {

using Fd = kl80x::platform::UniqueFd;

std::string Errno(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

bool WriteAll(int fd, std::string_view content) {
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool StdinIsTerminal() {
  return ::isatty(STDIN_FILENO) == 1;
}

bool StdoutIsTerminal() {
  return ::isatty(STDOUT_FILENO) == 1;
}

bool StderrIsTerminal() {
  return ::isatty(STDERR_FILENO) == 1;
}

std::string UtcStamp() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct tm t {};
  ::gmtime_r(&now.tv_sec, &t);
  return Format("%04d%02d%02dT%02d%02d%02d.%03dZ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(now.tv_nsec / 1000000));
}

CreateResult CreateNewFile(const std::string& path, std::string_view content, bool privateFile,
                           std::string& error) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
               privateFile ? 0600 : 0666));
  if (fd.get() < 0) {
    const int e = errno;
    error = Errno(path, e);
    return e == EEXIST ? CreateResult::Exists : CreateResult::Failed;
  }
  if (!WriteAll(fd.get(), content) || ::fsync(fd.get()) != 0) {
    error = Errno(path, errno);
    ::unlink(path.c_str());
    return CreateResult::Failed;
  }
  if (::close(fd.release()) != 0) {
    error = Errno(path, errno);
    ::unlink(path.c_str());
    return CreateResult::Failed;
  }
  return CreateResult::Created;
}

}  // namespace kl80x::cli::platform
