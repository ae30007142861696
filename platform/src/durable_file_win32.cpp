// SPDX-License-Identifier: MIT
#include <windows.h>

#include "file_handle_win32.h"
#include "kl80x/platform/durable_file.h"
#include "wide_win32.h"

namespace kl80x::platform {
using detail::FileHandle;

// A folder's entries are on the disk once NTFS has them: there is no folder to flush.
bool AppendDurably(const std::string& path, std::string_view text, std::string& error) {
  // With append access alone, writes land at the end of the file. Others may read meanwhile, but a
  // second open for writing fails while this handle is held.
  FileHandle h(::CreateFileW(detail::Wide(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                             nullptr));
  if (!h.valid())
    return error = detail::SystemErrorText("cannot open " + path, ::GetLastError()), false;
  // Turns away devices and pipes, which CreateFileW can open by name as well.
  if (::GetFileType(h.get()) != FILE_TYPE_DISK)
    return error = "cannot use " + path + ": not a regular file", false;
  if (!detail::WriteAll(h.get(), text))
    return error = detail::SystemErrorText("cannot write " + path, ::GetLastError()), false;
  if (!::FlushFileBuffers(h.get()))
    return error = detail::SystemErrorText("cannot sync " + path, ::GetLastError()), false;
  return true;
}

CreateResult CreateDurably(const std::string& path, std::string_view content, FileAccess access,
                           std::string& error) {
  // A new file takes the rights of its folder; a private one is made in a private folder.
  (void)access;
  const std::wstring wide = detail::Wide(path);
  // CREATE_NEW fails if the name exists, so nothing is overwritten. Sharing is 0, so nobody else
  // can open the file while its content is incomplete.
  FileHandle h(::CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) {
    // Fetched at once, since later system calls may replace the last error.
    const DWORD e = ::GetLastError();
    error = detail::SystemErrorText(path, e);
    return e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS ? CreateResult::Exists
                                                               : CreateResult::Failed;
  }
  // Created is returned only when the write, the flush and the close have all succeeded, in that
  // order.
  if (detail::WriteAll(h.get(), content) && ::FlushFileBuffers(h.get()) && h.Close())
    return CreateResult::Created;
  // The message is built before the cleanup calls, which could change the last error.
  error = detail::SystemErrorText(path, ::GetLastError());
  // The file was opened without delete sharing, so it must be closed before DeleteFileW can remove
  // it. If the close above was already tried, this one does nothing.
  h.Close();
  ::DeleteFileW(wide.c_str());
  return CreateResult::Failed;
}

bool ReadWholeFile(const std::string& path, std::string& text, bool& missing, std::string& error) {
  text.clear();
  missing = false;
  // Sharing for writing lets a file be read while AppendDurably holds it open; without it, this
  // open would fail.
  FileHandle h(::CreateFileW(detail::Wide(path).c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) {
    const DWORD e = ::GetLastError();
    // A missing parent folder counts as a missing file too: the call succeeds with empty text.
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return missing = true, true;
    return error = detail::SystemErrorText("cannot read " + path, e), false;
  }
  if (::GetFileType(h.get()) != FILE_TYPE_DISK)
    return error = "cannot read " + path + ": not a regular file", false;
  char buffer[4096];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buffer, sizeof buffer, &n, nullptr))
      return error = detail::SystemErrorText("cannot read " + path, ::GetLastError()), false;
    // A successful read of zero bytes marks the end of the file.
    if (n == 0) return true;
    text.append(buffer, n);
  }
}

bool RemoveDurably(const std::string& path, std::string& error) {
  if (!::DeleteFileW(detail::Wide(path).c_str())) {
    const DWORD e = ::GetLastError();
    // A file or folder that is not there already meets the goal, so only other errors are
    // reported.
    if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND)
      return error = detail::SystemErrorText("cannot remove " + path, e), false;
  }
  return true;
}

}  // namespace kl80x::platform
