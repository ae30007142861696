// SPDX-License-Identifier: MIT
// Replacing a file in one step: the content goes to a new file beside it, created exclusively
// under a random name (never through a link), flushed to the disk, renamed over the old one, and
// the folder flushed, so that a reader or a crash sees the old file or the new one, never a mix,
// and a symbolic link at the name is replaced, not written through.
#pragma once

#include <string>
#include <string_view>

#include "kl80x/platform/directory.h"

namespace kl80x::platform {

enum class FileAccess {
  Shared,   // the usual mode under the umask (0666 & ~umask)
  Private,  // this user only (0600)
};

// The temporary files are named `name` + "." + six random letters or digits; a process killed
// in between leaves one behind, which its owner may remove.
inline constexpr std::size_t kTemporarySuffixSize = 7;

// Replaces (or creates) `name` inside the open `folder`. False, with `error` saying what failed,
// when it cannot; the old file then stays as it was and no temporary file is left.
bool AtomicReplaceIn(const Directory& folder, const std::string& name, std::string_view content,
                     FileAccess access, std::string& error);

// The same for a path: its folder is opened for the one call.
bool AtomicReplace(const std::string& path, std::string_view content, FileAccess access,
                   std::string& error);

// Whether `name` is a temporary file that AtomicReplaceIn makes for `target`.
bool IsTemporaryFileOf(std::string_view name, std::string_view target);

}  // namespace kl80x::platform
