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
// A blocking socket connected to `path`, or -1.
int Connect(const std::string& path);
// Whether something accepts connections at `path`.
bool SomeoneListens(const std::string& path);

}  // namespace kl80x::emulator
