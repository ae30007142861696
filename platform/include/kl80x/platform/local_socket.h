// SPDX-License-Identifier: MIT
// Unix-domain sockets at a path of any length (POSIX hosts only). A socket address holds at most
// 107 bytes of path; a longer path is reached through an open descriptor of its folder, as
// /proc/self/fd/N/NAME, so that a long home folder works and no shorter shared name is needed.
#pragma once

#include <string>

namespace kl80x::platform {

// Whether a socket can be bound or reached at `path`: its last part must fit an address
// beside the descriptor prefix (about 80 bytes); the folder may be of any length.
bool SocketPathUsable(const std::string& path);

// bind(2) of `socketFd` to `path`. 0 on success, else -1 with errno set, as bind does.
int BindLocalSocket(int socketFd, const std::string& path);

// connect(2) of `socketFd` to `path`. 0 on success, else -1 with errno set, as connect does
// (EAGAIN: the listener's backlog is full; ENAMETOOLONG: the last part is too long).
int ConnectLocalSocket(int socketFd, const std::string& path);

}  // namespace kl80x::platform
