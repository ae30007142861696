// SPDX-License-Identifier: MIT
// The database file's identity on Windows: its volume's serial number and its file index, which
// name one file however the path to it is spelled, and its final path.
#include <windows.h>

#include <string>

#include "kl80x/log/format.h"
#include "station_lock.h"

namespace kl80x::production::detail {
namespace {

std::string Utf8(const std::wstring& wide) {
  return ToUtf8(std::u16string(wide.begin(), wide.end()));
}

}  // namespace

bool DatabaseFileIdentity(const std::string& databasePath, std::string& realPath,
                          std::uint64_t& device, std::uint64_t& inode, std::string& error) {
  const std::u16string wide = ToUtf16(databasePath);
  // Opened for its attributes only, sharing everything: SQLite holds it open meanwhile.
  const HANDLE file = ::CreateFileW(reinterpret_cast<const wchar_t*>(wide.c_str()), 0,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = Format("cannot find the database file %s: Windows error %u", databasePath,
                   static_cast<unsigned>(::GetLastError()));
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = ::GetFileInformationByHandle(file, &info) != FALSE;
  std::wstring final(MAX_PATH, L'\0');
  DWORD units = ::GetFinalPathNameByHandleW(file, final.data(), static_cast<DWORD>(final.size()),
                                            FILE_NAME_NORMALIZED);
  if (units >= final.size()) {
    final.resize(units + 1);
    units = ::GetFinalPathNameByHandleW(file, final.data(), static_cast<DWORD>(final.size()),
                                        FILE_NAME_NORMALIZED);
  }
  const DWORD lastError = ::GetLastError();
  ::CloseHandle(file);
  if (!known || units == 0 || units >= final.size()) {
    error = Format("cannot tell which file %s is: Windows error %u", databasePath,
                   static_cast<unsigned>(lastError));
    return false;
  }
  final.resize(units);
  realPath = Utf8(final);
  device = info.dwVolumeSerialNumber;
  inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return true;
}

}  // namespace kl80x::production::detail
