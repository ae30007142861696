// SPDX-License-Identifier: MIT
#include <unistd.h>

#include "kl80x/platform/unique_fd.h"

namespace kl80x::platform {

bool CloseDescriptor(int fd) {
  // Linux releases the descriptor even when close reports EINTR: never close it twice.
  return ::close(fd) == 0;
}

}  // namespace kl80x::platform
