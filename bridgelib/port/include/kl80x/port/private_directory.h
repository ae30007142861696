// The one rule for a private runtime directory, shared by everything that keeps sockets, locks
// or state where another local user must not reach them, and the places that rule applies to.
#pragma once

#include <string>

namespace kl80x::port {

// Empty when `path` is a directory (not a symbolic link) that belongs to this user and is closed
// to group and others; otherwise a sentence saying what is wrong (owner, mode 0%o, not a
// directory, missing), for an error message.
std::string PrivateDirectoryProblem(const std::string& path);

// Creates `path` and its missing parents (mode 0700; existing parents are left as they are),
// makes sure the last one is 0700 when it created it, then checks it as above.
// Empty on success, else the problem.
std::string MakePrivateDirectory(const std::string& path);

// The user's private runtime folder: $XDG_RUNTIME_DIR when set and absolute, else a folder
// inside the user's home that no other user can create first: $HOME/.cache/kl80x/run
// (home from $HOME, else the user database). Not created here. Empty when no home is known.
std::string UserRuntimeDirectory();
// The folder inside the user's home that UserRuntimeDirectory() names without $XDG_RUNTIME_DIR;
// the next place for what must be private when $XDG_RUNTIME_DIR is not. Empty with no home.
std::string HomeRuntimeDirectory();

// The bridge device folder: $ZEBL_DEVICE_DIR when set, else UserRuntimeDirectory() + "/zebl"
// (empty when that is empty).
std::string DeviceDirectory();

}  // namespace kl80x::port
