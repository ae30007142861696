// SPDX-License-Identifier: MIT
// Windows has no *at calls: the folder is reached by its path, and the open handle (shared for
// reading and writing, not for deleting) keeps it from being removed or renamed meanwhile.
#include <fcntl.h>
#include <io.h>

#include "kl80x/platform/directory.h"
#include "kl80x/platform/private_directory.h"
#include "wide_win32.h"

namespace kl80x::platform {

// Holds a folder open through a Windows handle wrapped in a C runtime descriptor, while callers
// reach its files by path. Open stores the path first and the descriptor only once the handle is
// known to be a real folder. OpenPrivate makes the folder private, then opens it with links
// refused.
std::string Directory::Open(const std::string& path, Links links) {
  fd_.reset();
  path_ = path;
  if (path.empty()) return "no directory is named";
  // CreateFileW opens a folder only with the backup flag. The reparse flag opens a link itself
  // rather than its target, so the attribute check below sees the link and refuses it.
  const DWORD flags =
      FILE_FLAG_BACKUP_SEMANTICS | (links == Links::Refuse ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  HANDLE h =
      ::CreateFileW(detail::Wide(path).c_str(), FILE_LIST_DIRECTORY,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return detail::SystemErrorText("cannot open " + path, ::GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(h, &info) == 0 ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    ::CloseHandle(h);
    return path + " is not a directory";
  }
  // On success the descriptor owns the handle, and closing it closes both; on failure the handle
  // must still be closed here.
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY);
  if (fd < 0) {
    ::CloseHandle(h);
    return "cannot open " + path + ": no descriptor left";
  }
  fd_.reset(fd);
  return {};
}

std::string Directory::OpenPrivate(const std::string& path, bool* created) {
  const bool missing = ::GetFileAttributesW(detail::Wide(path).c_str()) == INVALID_FILE_ATTRIBUTES;
  if (created) *created = false;
  if (std::string problem = MakePrivateDirectory(path); !problem.empty()) return problem;
  if (std::string problem = Open(path); !problem.empty()) return problem;
  if (created) *created = missing;
  return {};
}

bool Directory::IsOpen() const {
  return fd_.valid();
}

std::string Directory::PathOf(const std::string& name) const {
  return path_ + "\\" + name;
}

// IsOpen tests the held descriptor directly, so this -1 does not mean the folder is closed.
int Directory::Fd() const {
  return -1;
}

}  // namespace kl80x::platform
