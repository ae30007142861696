// SPDX-License-Identifier: MIT
// The journal file on Windows: appended and flushed to the disk before a result is reported,
// rewritten through a new file renamed over it.
#include <windows.h>

#include <algorithm>
#include <string>

#include "journal.h"
#include "journal_format.h"
#include "kl80x/log/format.h"

namespace kl80x::production::detail {
namespace {

// wchar_t is 16 bits wide on Windows, so the UTF-16 units are copied one for one and surrogate
// pairs stay intact.
std::wstring Wide(const std::string& utf8) {
  const std::u16string u = ToUtf16(utf8);
  return std::wstring(u.begin(), u.end());
}

std::string Why(DWORD error) {
  return Format("Windows error %u", static_cast<unsigned>(error));
}

// Owns one file handle.
class File {
 public:
  explicit File(HANDLE h) : h_(h) {}
  ~File() {
    if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
  }
  // Not copyable, since two owners would close the same handle twice.
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

Status WriteAll(HANDLE file, const std::string& text, const std::string& path) {
  std::size_t done = 0;
  while (done < text.size()) {
    DWORD written = 0;
    // WriteFile counts in a 32-bit DWORD, so the text goes in pieces of at most 1 MiB: 2.5 MiB
    // takes at least three calls. The loop advances by what was really written, which may be less
    // than the piece.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1u << 20));
    if (!::WriteFile(file, text.data() + done, chunk, &written, nullptr) || written == 0)
      return Failed("cannot write the journal " + path + ": " + Why(::GetLastError()));
    done += written;
  }
  // WriteFile may leave the data in the system's cache; the flush makes it reach the disk before
  // success is returned.
  if (!::FlushFileBuffers(file))
    return Failed("cannot sync the journal " + path + ": " + Why(::GetLastError()));
  return {};
}

}  // namespace

Status Journal::Append(const JournalEntry& entry) {
  // FILE_APPEND_DATA without general write access puts the data at the file's end wherever that
  // is, so no seek is needed. Sharing for reading alone keeps a second writer out while the handle
  // is open. The reparse point flag opens a link itself rather than following it.
  const File file(::CreateFileW(Wide(path_).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                nullptr));
  if (file.get() == INVALID_HANDLE_VALUE)
    return Failed("cannot open the journal " + path_ + ": " + Why(::GetLastError()));
  return WriteAll(file.get(), JournalLine(entry), path_);
}

Result<std::vector<JournalEntry>> Journal::Read() const {
  // FILE_SHARE_WRITE is needed to read while an Append has the file open: Windows refuses an open
  // whose sharing does not allow the access others already hold.
  const File file(::CreateFileW(Wide(path_).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    const DWORD e = ::GetLastError();
    // A missing folder is treated like a missing file: there are no entries yet.
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return std::vector<JournalEntry>{};
    return Failed("cannot read the journal " + path_ + ": " + Why(e));
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr))
      return Failed("cannot read the journal " + path_ + ": " + Why(::GetLastError()));
    // A successful read of zero bytes marks the end of the file.
    if (got == 0) break;
    text.append(buffer, got);
  }
  return ParseJournal(text);
}

Status Journal::Replace(const std::vector<JournalEntry>& entries) {
  if (entries.empty()) {
    if (!::DeleteFileW(Wide(path_).c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND)
      return Failed("cannot remove the journal " + path_ + ": " + Why(::GetLastError()));
    return {};
  }
  // The process id keeps two processes from writing the same temporary file: process 4312 uses the
  // journal's path with ".4312" added. CREATE_ALWAYS empties a file left under that name by an
  // earlier run.
  const std::string temp = path_ + Format(".%u", static_cast<unsigned>(::GetCurrentProcessId()));
  std::string text;
  for (const JournalEntry& e : entries) text += JournalLine(e);
  Status s;
  {
    // The handle lives in its own block so that it is closed before the move below; it is opened
    // without sharing, and the move would fail while it is open.
    const File file(::CreateFileW(Wide(temp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE)
      return Failed("cannot rewrite the journal " + path_ + ": " + Why(::GetLastError()));
    s = WriteAll(file.get(), text, temp);
  }
  // The move runs only after the new content was written and flushed, so the old journal stays
  // until a complete one can take its place. MOVEFILE_WRITE_THROUGH holds the call back until the
  // move is on the disk.
  if (s && !::MoveFileExW(Wide(temp).c_str(), Wide(path_).c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    s = Failed("cannot rewrite the journal " + path_ + ": " + Why(::GetLastError()));
  // Reached with a failure from either the write or the move; the old journal is kept and the
  // temporary file goes.
  if (!s) ::DeleteFileW(Wide(temp).c_str());
  return s;
}

}  // namespace kl80x::production::detail
