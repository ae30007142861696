// SPDX-License-Identifier: MIT
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kl80x/log/format.h"
#include "platform.h"

namespace kl80x::cli::platform {
namespace {

// Serves the terminal checks, the UTC stamp and the file queries through the Win32 API and the C
// runtime. Paths come in as UTF-8 and pass through Wide to the wide-character calls, because the
// narrow ones would read them in the process's code page. A failed file call is put into words by
// SystemMessage from the GetLastError code, and Handle closes the opened file on every way out of
// ReadRegularFile. The functions keep no state between calls, so their order does not matter.
std::wstring Wide(const std::string& utf8) {
  const std::u16string u = ToUtf16(utf8);
  return std::wstring(u.begin(), u.end());
}

std::string SystemMessage(const std::string& path, DWORD error) {
  return Format("%s: Windows error %u", path, static_cast<unsigned>(error));
}

// Owns one file handle.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    // CreateFileW reports failure as INVALID_HANDLE_VALUE, not as null, so that value stands for
    // nothing to close.
    if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
  }
  // A copy would close the same handle a second time.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  bool Close() {
    const bool ok = ::CloseHandle(h_) != 0;
    h_ = INVALID_HANDLE_VALUE;
    return ok;
  }

 private:
  HANDLE h_;
};

}  // namespace

bool StdinIsTerminal() {
  // _isatty answers yes with any non-zero value, not necessarily 1.
  return _isatty(_fileno(stdin)) != 0;
}

bool StdoutIsTerminal() {
  return _isatty(_fileno(stdout)) != 0;
}

bool StderrIsTerminal() {
  return _isatty(_fileno(stderr)) != 0;
}

TerminalSize StderrTerminalSize() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_ERROR_HANDLE), &info)) return {};
  // srWindow is the visible part, not the whole scroll-back buffer, and its edges are inclusive:
  // Left 0 and Right 119 make 120 columns.
  return {info.srWindow.Right - info.srWindow.Left + 1,
          info.srWindow.Bottom - info.srWindow.Top + 1};
}

std::string UtcStamp() {
  SYSTEMTIME t;
  ::GetSystemTime(&t);
  return Format("%04d%02d%02dT%02d%02d%02d.%03dZ", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                t.wSecond, t.wMilliseconds);
}

bool ReadRegularFile(const std::string& path, std::size_t limit, std::string& content,
                     std::string& error) {
  content.clear();
  // Sharing for writing lets a file be read that another program holds open to write, and
  // OPEN_EXISTING never creates one. A folder fails here already, since opening one takes
  // FILE_FLAG_BACKUP_SEMANTICS.
  Handle h(::CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (h.get() == INVALID_HANDLE_VALUE) {
    error = SystemMessage(path + ": cannot be opened", ::GetLastError());
    return false;
  }
  // Consoles, the NUL device and pipes have other types and are refused here.
  if (::GetFileType(h.get()) != FILE_TYPE_DISK) {
    error = path + ": is not a regular file";
    return false;
  }
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(h.get(), &size)) {
    error = SystemMessage(path, ::GetLastError());
    return false;
  }
  if (static_cast<unsigned long long>(size.QuadPart) > limit) {
    error = path + ": is " + std::to_string(size.QuadPart) +
            " bytes; a configuration file is at most " + std::to_string(limit) + " bytes";
    return false;
  }
  content.resize(static_cast<std::size_t>(size.QuadPart));
  DWORD got = 0;
  // An empty file skips the read, and `got` stays 0.
  if (!content.empty() &&
      !::ReadFile(h.get(), content.data(), static_cast<DWORD>(content.size()), &got, nullptr)) {
    error = SystemMessage(path + ": cannot be read", ::GetLastError());
    return false;
  }
  // A file that shrank after its size was taken gives fewer bytes; the unread rest of the buffer
  // is cut off.
  content.resize(got);
  return true;
}

EntryKind KindOf(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(Wide(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD e = ::GetLastError();
    // The first code means that the last name is missing, the second that a folder on the way is;
    // in both cases nothing stands at the path.
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? EntryKind::None
                                                                  : EntryKind::Other;
  }
  // Tested before the directory bit, because a junction or a symbolic link to a folder carries
  // both and has to count as a link.
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return EntryKind::FileOrLink;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? EntryKind::Other : EntryKind::FileOrLink;
}

// Windows has no SIGPIPE: a write to a broken pipe already fails with an error.
void ReportBrokenPipes() {}

}  // namespace kl80x::cli::platform
