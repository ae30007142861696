// SPDX-License-Identifier: MIT
// The one rule for a private folder, shared by everything that keeps sockets, locks, backups or
// state where another local user must not reach them.
#pragma once

#include <string>

namespace kl80x::platform {

// Empty when `path` is a folder (not a symbolic link) that belongs to this user and is closed
// to group and others; otherwise a sentence saying what is wrong (owner, mode 0%o, not a
// folder, missing), for an error message. On Windows, where a folder's access is its access
// list (a user's profile folders are the user's own), the owner and mode are not checked.
std::string PrivateDirectoryProblem(const std::string& path);

// Creates `path` and its missing parents (mode 0700; existing parents are left as they are),
// makes sure the last one is 0700 when it created it, then checks it as above.
// Empty on success, else the problem.
std::string MakePrivateDirectory(const std::string& path);

}  // namespace kl80x::platform
