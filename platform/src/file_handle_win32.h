// SPDX-License-Identifier: MIT
// A file handle of the Windows files of this layer, and the one loop that writes a whole buffer
// to one.
#pragma once

#include <windows.h>

#include <string_view>

namespace kl80x::platform::detail {

// Owns one file handle for the length of a call.
class FileHandle {
 public:
  explicit FileHandle(HANDLE h) : h_(h) {}
  ~FileHandle() { Close(); }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }
  // Closes now and tells whether the close succeeded; false when nothing was held.
  bool Close() {
    const bool ok = valid() && ::CloseHandle(h_) != 0;
    h_ = INVALID_HANDLE_VALUE;
    return ok;
  }

 private:
  HANDLE h_;
};

// Writes all of `content`, in pieces a DWORD can count. False, with GetLastError saying why, when
// a write fails; a part may then have been written.
bool WriteAll(HANDLE h, std::string_view content);

}  // namespace kl80x::platform::detail
