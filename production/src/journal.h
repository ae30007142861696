// SPDX-License-Identifier: MIT
// A station's local journal of results that could not be stored: one line per result, appended
// and synced before the station reports it, stored in the database on the next chance (the next
// transaction, or the next start of that station on that database).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sql.h"

namespace kl80x::production::detail {

struct JournalEntry {
  std::int64_t attemptId = 0;
  std::string result;  // as ResultText gives it
  std::string finishedUtc;
  std::string afterHex;
  std::string error;
  std::string serial;  // the attempt's serial where known, checked with the id
};

class Journal {
 public:
  // The user's state folder's kl80x (made private); the file's name is a hash of the database and
  // the station, so each pair has its own. Fails when no folder is known.
  static Result<std::string> PathFor(const std::string& database, const std::string& station);

  explicit Journal(std::string path) : path_(std::move(path)) {}
  const std::string& Path() const { return path_; }

  // Appends and syncs the file (and, for a new file, its folder) before it returns.
  Status Append(const JournalEntry& entry);
  // Every entry, oldest first; none when there is no file.
  Result<std::vector<JournalEntry>> Read() const;
  // Replaces the file's content with `entries` atomically (removes it when there are none).
  Status Replace(const std::vector<JournalEntry>& entries);

 private:
  std::string path_;
};

}  // namespace kl80x::production::detail
