// The folders the emulator works in: the device directory it shares with the emulated port,
// and the state directory where the bridges' flash files live. Both follow the one rule for a
// private directory that the port applies on the client side.
#pragma once

#include <string>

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

// $XDG_STATE_HOME/kl80x-emulator, else ~/.local/state/kl80x-emulator.
std::string DefaultStateDirectory();

}  // namespace kl80x::emulator
