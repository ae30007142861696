// A station's claim on a SQLite database file: an exclusively locked file beside it, which the
// kernel releases when the process ends however it ends.
#pragma once

#include <string>

#include "kl80x/platform/lock_file.h"

namespace kl80x::production::detail {

class StationLock {
 public:
  StationLock() = default;
  ~StationLock();
  StationLock(const StationLock&) = delete;
  StationLock& operator=(const StationLock&) = delete;

  // Locks the file "<databasePath>-station-<station in hex>.lock" without waiting. False, with
  // `error` saying why, when another process holds it or the file cannot be made.
  bool Acquire(const std::string& databasePath, const std::string& station, std::string& error);

 private:
  platform::LockFile lock_;
};

}  // namespace kl80x::production::detail
