// SPDX-License-Identifier: MIT
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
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

TerminalSize StderrTerminalSize() {
  struct winsize size {};
  // The call fails when standard error is a file or a pipe, and the default TerminalSize then
  // gives the zeros.
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return {};
  return {size.ws_col, size.ws_row};
}

std::string UtcStamp() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct tm t {};
  ::gmtime_r(&now.tv_sec, &t);
  // tm_year counts from 1900 and tm_mon from 0, hence the additions. The division cuts rather than
  // rounds, so 42999999 ns gives 042 and the field stays below 1000.
  return Format("%04d%02d%02dT%02d%02d%02d.%03dZ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(now.tv_nsec / 1000000));
}

bool ReadRegularFile(const std::string& path, std::size_t limit, std::string& content,
                     std::string& error) {
  content.clear();
  // O_NOCTTY keeps a terminal named by `path` from becoming the controlling terminal of the
  // process.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    error = Errno(path + ": cannot be opened", errno);
    return false;
  }
  struct stat st {};
  // Asked of the open descriptor, not the path, so the checks hold for the very file that is read
  // even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) {
    error = Errno(path, errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = path + ": is not a regular file";
    return false;
  }
  if (static_cast<unsigned long long>(st.st_size) > limit) {
    error = path + ": is " + std::to_string(st.st_size) +
            " bytes; a configuration file is at most " + std::to_string(limit) + " bytes";
    return false;
  }
  // A regular file never blocks; the flag is cleared all the same for filesystems that care.
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  // The spare byte leaves room for the read that returns 0 at the end. It matters most for a
  // reported size of 0: a read of no bytes would return 0 and look like the end of the file.
  content.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t done = 0;
  for (;;) {
    // One byte more than the limit shows a file that grew while it was read.
    if (done == content.size()) {
      if (content.size() > limit) {
        error = path + ": grew beyond " + std::to_string(limit) + " bytes while it was read";
        return false;
      }
      // Doubles up to one byte past the limit. With a limit of 100, a file first seen with 60
      // bytes has a buffer of 61, then 101; if that fills too, the check above refuses the file.
      content.resize(std::min(limit + 1, content.size() * 2));
    }
    const ssize_t n = ::read(fd.get(), content.data() + done, content.size() - done);
    if (n < 0) {
      // A signal came before any byte was read; `done` still holds, so the same read is tried
      // again.
      if (errno == EINTR) continue;
      error = Errno(path + ": cannot be read", errno);
      return false;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  content.resize(done);
  return true;
}

EntryKind KindOf(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a link to a folder counts as a link. An error other than
  // ENOENT, such as a folder that may not be searched, gives Other: what cannot be seen is not
  // taken for a free place.
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? EntryKind::None : EntryKind::Other;
  return S_ISREG(st.st_mode) || S_ISLNK(st.st_mode) ? EntryKind::FileOrLink : EntryKind::Other;
}

void ReportBrokenPipes() {
  ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace kl80x::cli::platform
