// SPDX-License-Identifier: MIT
// Which socket files someone still listens on. A socket file outlives the process that bound it
// (an emulator killed with SIGKILL leaves its files behind), so a file alone is no device.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kl80x::port {

// The socket files (filesystem device, inode) of every listening Unix-domain stream socket the
// kernel can name; nullopt when it cannot tell, so that the caller asks each socket instead.
class ListeningSockets {
 public:
  static std::optional<ListeningSockets> Query();
  bool Contains(dev_t device, ino_t inode) const;

 private:
  std::vector<std::pair<std::uint64_t, std::uint32_t>> files_;  // sorted
};

// Whether a connection to the socket file at `path` is accepted (or queued): false when it is
// refused, as for a file that nobody listens on any more.
bool Listening(const std::string& path);

}  // namespace kl80x::port
