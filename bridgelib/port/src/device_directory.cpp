// SPDX-License-Identifier: MIT
#include "kl80x/port/device_directory.h"

#include <cstdlib>

#include "kl80x/platform/user_folders.h"

namespace kl80x::port {

// Resolves the bridge device folder afresh on each call; an override set to an empty string counts
// as unset.
std::string DeviceDirectory() {
  if (const char* d = std::getenv("ZEBL_DEVICE_DIR"); d && *d) return d;
  std::string error;
  const std::string runtime = platform::RuntimeDirectory(error);
  // Without this return, an empty runtime folder would give "/zebl", at the filesystem root.
  if (runtime.empty()) return {};
  return runtime + "/zebl";
}

}  // namespace kl80x::port
