// SPDX-License-Identifier: MIT
// What the SQLite store asks of the file system about its database file, one implementation per
// platform.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sql.h"

namespace kl80x::production::detail {

// One file, however the path to it is spelled: its device (volume) and inode (file index).
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileId&) const = default;
};
std::optional<FileId> IdentityOf(const std::string& path);

// The default file is the user's alone: its folder private (made so if missing, unless
// `readOnly`), and the file and its -wal and -shm, where they exist, the user's own regular
// files, closed to others.
Status CheckDefaultLocation(const std::string& path, bool readOnly);

// Whether the database file exists; when not, `why` says why not.
bool DatabaseFileExists(const std::string& path, std::string& why);

// Creates the database file, empty and closed to others, unless it exists.
Status CreateDatabaseFile(const std::string& path);

}  // namespace kl80x::production::detail
