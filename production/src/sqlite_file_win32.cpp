// SPDX-License-Identifier: MIT
// On Windows a file's rights come from its folder: a private folder (the platform layer's rule)
// makes the database and its -wal and -shm the user's alone, so the files are checked for being
// real files (no link or junction) only.
#include <windows.h>

#include <string>

#include "kl80x/log/format.h"
#include "kl80x/platform/private_directory.h"
#include "sqlite_file.h"
#include "station_lock.h"

namespace kl80x::production::detail {
namespace {

std::wstring Wide(const std::string& utf8) {
  const std::u16string u = ToUtf16(utf8);
  return std::wstring(u.begin(), u.end());
}

std::string WindowsError(DWORD error) {
  return Format("Windows error %u", static_cast<unsigned>(error));
}

}  // namespace

std::optional<FileId> IdentityOf(const std::string& path) {
  std::string real, error;
  FileId id;
  if (!DatabaseFileIdentity(path, real, id.device, id.inode, error)) return std::nullopt;
  return id;
}

Status CheckDefaultLocation(const std::string& path, bool readOnly) {
  const std::size_t slash = path.find_last_of("/\\");
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
  if (!readOnly) {
    if (std::string problem = platform::MakePrivateDirectory(folder); !problem.empty())
      return Failed("the default database folder is not private: " + problem);
  } else if (std::string problem = platform::PrivateDirectoryProblem(folder); !problem.empty()) {
    return Failed("the default database folder is not private: " + problem);
  }
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string file = path + suffix;
    const DWORD attributes = ::GetFileAttributesW(Wide(file).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      const DWORD e = ::GetLastError();
      if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) continue;
      return Failed("cannot inspect " + file + ": " + WindowsError(e));
    }
    if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
      return Failed(file + " is not a regular file; it is not used");
  }
  return {};
}

bool DatabaseFileExists(const std::string& path, std::string& why) {
  if (::GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  why = WindowsError(::GetLastError());
  return false;
}

// Shared while it is held: another connection that finds the new file at once must get it for
// writing, or SQLite falls back to a read-only open.
Status CreateDatabaseFile(const std::string& path) {
  const HANDLE file = ::CreateFileW(Wide(path).c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    ::CloseHandle(file);
    return {};
  }
  const DWORD e = ::GetLastError();
  if (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS) return {};
  return Failed("cannot create the database " + path + ": " + WindowsError(e));
}

}  // namespace kl80x::production::detail
