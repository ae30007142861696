// SPDX-License-Identifier: MIT
#include <io.h>

#include "kl80x/platform/unique_fd.h"

namespace kl80x::platform {

bool CloseDescriptor(int fd) {
  // Closes the system handle beneath the runtime's descriptor too.
  return ::_close(fd) == 0;
}

}  // namespace kl80x::platform
