// SPDX-License-Identifier: MIT
#include <unistd.h>

#include <cerrno>

#include "write_all.h"

namespace kl80x::platform::detail {

// Calls write until every byte is taken; empty content makes no call and succeeds.
bool WriteAll(int fd, std::string_view content) {
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    // If write takes 4 of 10 bytes, the next round offers the remaining 6.
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace kl80x::platform::detail
