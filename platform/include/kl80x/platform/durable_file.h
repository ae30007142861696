// SPDX-License-Identifier: MIT
// Small files that must survive a crash as soon as a call returns: appended and flushed to the
// disk, created only where nothing is, read whole, removed. Never through a symbolic link, never
// waiting on a FIFO.
#pragma once

#include <string>
#include <string_view>

#include "kl80x/platform/atomic_file.h"

namespace kl80x::platform {

// Appends `text` to the regular file at `path` (created for this user only when missing) and
// flushes it to the disk, and for a new file its folder too, before it returns. False, with
// `error` saying what failed, when it cannot; a part of `text` may then have been written.
bool AppendDurably(const std::string& path, std::string_view text, std::string& error);

enum class CreateResult { Created, Exists, Failed };

// Creates the file `path` with `content`, never replacing anything at the name (Exists) nor
// following a symbolic link there. Created only once the content and then the folder's new name
// are on the disk; Failed, with `error` saying why, leaves no file behind.
CreateResult CreateDurably(const std::string& path, std::string_view content, FileAccess access,
                           std::string& error);

// Reads the whole regular file at `path` into `text`. `missing` (and true) when there is none.
bool ReadWholeFile(const std::string& path, std::string& text, bool& missing, std::string& error);

// Removes the file at `path` and flushes its folder; a file that is not there is no error.
bool RemoveDurably(const std::string& path, std::string& error);

}  // namespace kl80x::platform
