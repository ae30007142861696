// SPDX-License-Identifier: MIT
// Unix-domain stream sockets as the server and the control client use them.
#pragma once

#include <string>

namespace kl80x::emulator {

// Whether a socket can be bound at `path`: its folder may be of any length, its name must be
// short (see platform::SocketPathUsable).
bool FitsSocketAddress(const std::string& path);
// A non-blocking listening socket at `path` (an old entry there is replaced), or -1 and `error`.
int Listen(const std::string& path, std::string& error);
// The two steps of Listen: a socket listening under the hidden name beside `path`, which no
// enumeration lists; then that name moved to `path`, after which a client that finds the entry
// can always connect. On failure -1 / false and `error`, and nothing left at the hidden name.
int ListenHidden(const std::string& path, std::string& error);
bool Reveal(const std::string& path, std::string& error);
// Removes the hidden name beside `path` (its socket is closed by its owner).
void ForgetHidden(const std::string& path);
// A blocking socket connected to `path`, or -1.
int Connect(const std::string& path);
// Whether something accepts connections at `path`.
bool SomeoneListens(const std::string& path);

}  // namespace kl80x::emulator
