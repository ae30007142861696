// SPDX-License-Identifier: MIT
// What the logger needs from the platform: the shared log file, its rotation rename, the local
// time and the thread id. One implementation per platform, chosen by the build.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace kl80x::logfile {

// Opens `name` for reading and appending (created when missing) so that no other writer can
// use it while it stays open; other readers may. Null when it cannot be opened, is held by
// another writer, is not a regular file, or is a link, FIFO or file planted by another user in a
// folder others can write. Nothing is reported; writes to the file never wait.
std::FILE* OpenShared(const std::string& name);

// The size of the open file in bytes, with the position moved to its end; -1 when unknown.
std::int64_t SizeAtEnd(std::FILE* file);

// Renames `from` to `to` unless `to` exists. 0, or the system's error number.
int RenameNoReplace(const std::string& from, const std::string& to);

}  // namespace kl80x::logfile
