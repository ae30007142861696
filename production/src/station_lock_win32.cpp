// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <string>

#include "kl80x/log/format.h"
#include "kl80x/production/text.h"
#include "station_lock.h"

namespace kl80x::production::detail {

// On Windows the claim is the lock file opened without sharing: no other process can open it
// while this one holds it, and the system closes it when the process ends however it ends.
// The handle is kept as a C runtime descriptor, which owns it from then on.
StationLock::~StationLock() {
  if (fd_ >= 0) ::_close(fd_);
}

bool StationLock::Acquire(const std::string& databasePath, const std::string& station,
                          std::string& error) {
  // The name in hex keeps whatever the station is called out of the path's meaning.
  const std::string path =
      databasePath + "-station-" +
      HexText({reinterpret_cast<const unsigned char*>(station.data()), station.size()}) + ".lock";
  const std::u16string wide = ToUtf16(path);
  const HANDLE file =
      ::CreateFileW(reinterpret_cast<const wchar_t*>(wide.c_str()), GENERIC_READ | GENERIC_WRITE, 0,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD e = ::GetLastError();
    error = e == ERROR_SHARING_VIOLATION
                ? "station \"" + station + "\" is already running on this database"
                : Format("cannot open the station lock %s: Windows error %u", path,
                         static_cast<unsigned>(e));
    return false;
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDWR);
  if (fd < 0) {
    ::CloseHandle(file);
    error = "cannot keep the station lock " + path + ": out of descriptors";
    return false;
  }
  if (fd_ >= 0) ::_close(fd_);
  fd_ = fd;
  return true;
}

}  // namespace kl80x::production::detail
