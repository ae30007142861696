// SPDX-License-Identifier: MIT
// A station's claim on a SQLite database file: an exclusively locked file beside the real file,
// which the kernel releases when the process ends however it ends.
#pragma once

#include <cstdint>
#include <string>

#include "kl80x/platform/lock_file.h"

namespace kl80x::production::detail {

// The lock file's name for `station` on the file with this device and inode number, beside the
// real file `realPath`: "<realPath>-station-<16 hex digits>.lock", the digits a hash of the
// file's identity and the station name, so any name the database takes fits and however the path
// to the file is spelled (a link, another folder) the same file gives the same lock.
std::string StationLockPath(const std::string& realPath, std::uint64_t device, std::uint64_t inode,
                            const std::string& station);

// The real path of the database file and its device and inode numbers; false, with `error`
// saying why, when the file cannot be found.
bool DatabaseFileIdentity(const std::string& databasePath, std::string& realPath,
                          std::uint64_t& device, std::uint64_t& inode, std::string& error);

class StationLock {
 public:
  StationLock() = default;
  ~StationLock();
  StationLock(const StationLock&) = delete;
  StationLock& operator=(const StationLock&) = delete;

  // Locks the station's lock file of the database file at `databasePath` without waiting. False,
  // with `error` saying why, when another process holds it or the file cannot be made.
  bool Acquire(const std::string& databasePath, const std::string& station, std::string& error);

 private:
  platform::LockFile lock_;
};

}  // namespace kl80x::production::detail
