// SPDX-License-Identifier: MIT
#include <unistd.h>

#include <array>

#include "kl80x/platform/host_name.h"

namespace kl80x::platform {

std::string HostName() {
  // 255 bytes is the longest name POSIX allows; one more keeps it terminated if it is cut.
  std::array<char, 257> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0) return {};
  return std::string(name.data());
}

}  // namespace kl80x::platform
