// SPDX-License-Identifier: MIT
// A running emulator holds a shared lock on a file in the interface-class folder for as long as
// it lives, and the kernel lets go of it however the emulator ends. While the lock is held, the
// socket files in the folder are the emulator's live bridges (it removes each one before it
// stops listening on it), so presence needs no look at the machine's sockets.
#pragma once

#include <string>
#include <string_view>

namespace kl80x::port {

// A dot name: enumeration passes over it.
inline constexpr std::string_view kEmulatorLockName = ".emulator-lock";

// Whether some process holds the lock file in `folder` (an interface-class folder).
bool EmulatorHoldsFolder(const std::string& folder);

// Creates the lock file in `folder` if needed and takes the shared lock on it. The descriptor
// (owned by the caller, who keeps it open for its life), or -1 with errno set.
int HoldEmulatorLock(const std::string& folder);

}  // namespace kl80x::port
