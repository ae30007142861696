// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "kl80x/platform/lock_file.h"
#include "wide_win32.h"

namespace kl80x::platform {

// Opens or creates the file, checks that it is a disk file, locks it and hands it to fd_ as a
// runtime descriptor. Until that hand-over nothing owns the raw handle, so each failure after the
// open closes it by hand. While fd_ is valid, another call returns Acquired at once.
LockFile::Result LockFile::Acquire(const std::string& path, std::string& error) {
  if (fd_.valid()) return Result::Acquired;
  // Sharing read and write lets a second process open the file too, so LockFileEx decides who
  // holds it.
  HANDLE h = ::CreateFileW(detail::Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = ::GetLastError();
    if (e == ERROR_SHARING_VIOLATION) return Result::HeldElsewhere;
    error = detail::SystemErrorText("cannot open the lock file " + path, e);
    return Result::Failed;
  }
  if (::GetFileType(h) != FILE_TYPE_DISK) {
    ::CloseHandle(h);
    error = "cannot use the lock file " + path + ": not a regular file";
    return Result::Failed;
  }
  // The zeroed OVERLAPPED starts the range at offset 0; the two MAXDWORD halves give it the
  // greatest length.
  OVERLAPPED whole{};
  if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                   &whole) == 0) {
    const DWORD e = ::GetLastError();
    ::CloseHandle(h);
    if (e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING) return Result::HeldElsewhere;
    error = detail::SystemErrorText("cannot lock " + path, e);
    return Result::Failed;
  }
  // The runtime's descriptor owns the handle from here on; closing it drops the lock.
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR);
  if (fd < 0) {
    ::CloseHandle(h);
    error = "cannot lock " + path + ": no descriptor left";
    return Result::Failed;
  }
  fd_.reset(fd);
  return Result::Acquired;
}

}  // namespace kl80x::platform
