// SPDX-License-Identifier: MIT
// The replace on Windows: a new file (CREATE_NEW) beside the old one, flushed, then moved over
// it with MOVEFILE_WRITE_THROUGH, which returns once the move is on the disk.
// rand_s (the system's random source) is declared only with this.
#define _CRT_RAND_S
#include <stdlib.h>
#include <windows.h>
// <windows.h> names ReplaceFileW ReplaceFile; this file defines the platform layer's own.
#undef ReplaceFile

#include "file_handle_win32.h"
#include "kl80x/platform/atomic_file.h"
#include "temporary_name.h"
#include "wide_win32.h"

namespace kl80x::platform {
namespace {

bool RandomSuffix(std::string& out) {
  detail::SuffixBytes bytes{};
  for (unsigned char& b : bytes) {
    unsigned int value = 0;
    if (::rand_s(&value) != 0) return false;
    b = static_cast<unsigned char>(value);
  }
  out = detail::TemporarySuffix(bytes);
  return true;
}

bool ReplaceAt(const std::string& path, std::string_view content, std::string& error) {
  std::string temp;
  HANDLE created = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < detail::kTemporaryNameAttempts && created == INVALID_HANDLE_VALUE;
       ++attempt) {
    std::string suffix;
    if (!RandomSuffix(suffix)) {
      error = "cannot pick a temporary name beside " + path;
      return false;
    }
    temp = path + suffix;
    created = ::CreateFileW(detail::Wide(temp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
    if (created == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) {
      error = detail::SystemErrorText("cannot create a file beside " + path, ::GetLastError());
      return false;
    }
  }
  if (created == INVALID_HANDLE_VALUE) {
    error = path + ": no free name for a temporary file beside it";
    return false;
  }
  detail::FileHandle file(created);
  const std::wstring wideTemp = detail::Wide(temp);
  if (!detail::WriteAll(file.get(), content) || ::FlushFileBuffers(file.get()) == 0 ||
      !file.Close() ||
      ::MoveFileExW(wideTemp.c_str(), detail::Wide(path).c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
    error = detail::SystemErrorText("cannot write " + path, ::GetLastError());
    file.Close();
    ::DeleteFileW(wideTemp.c_str());
    return false;
  }
  return true;
}

}  // namespace

bool AtomicReplaceIn(const Directory& folder, const std::string& name, std::string_view content,
                     FileAccess, std::string& error) {
  // A new file in a folder only this user can enter is private by the folder's rights.
  if (!folder.IsOpen()) {
    error = "cannot write " + folder.PathOf(name) + ": its folder is not open";
    return false;
  }
  return ReplaceAt(folder.PathOf(name), content, error);
}

bool AtomicReplace(const std::string& path, std::string_view content, FileAccess,
                   std::string& error) {
  return ReplaceAt(path, content, error);
}

}  // namespace kl80x::platform
