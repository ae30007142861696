// SPDX-License-Identifier: MIT
// The folders the emulator works in: the device directory it shares with the emulated port,
// and the state directory where the bridges' flash files live. Both follow the one rule for a
// private directory that the port applies on the client side.
#pragma once

#include <string>

#include "kl80x/platform/directory.h"

namespace kl80x::emulator {

struct PreparedDirectory {
  bool ok = false;
  bool created = false;  // made by us, so ours to remove at exit
  std::string error;     // why it was refused
};

// Makes `path` a private folder of ours: creates it and its missing parents with mode 0700,
// and refuses a folder that is a symbolic link or not a folder, belongs to another user, or is
// open to group or others.
PreparedDirectory PreparePrivateDirectory(const std::string& path);

// platform::StateDirectory() + "/kl80x-emulator" (the one home rule: no relative home, no
// shared fallback). Empty, with `error` saying why, when no home is known.
std::string DefaultStateDirectory(std::string& error);

// Opens the state folder once, as a private folder of ours (made when missing), so that every
// flash file is reached through `out` and a folder swapped in at the path later is never used;
// then removes the temporary flash files that an emulator killed during a write left there.
// Empty on success, else why the folder is refused.
std::string OpenStateDirectory(const std::string& path, platform::Directory& out);

}  // namespace kl80x::emulator
