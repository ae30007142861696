// SPDX-License-Identifier: MIT
// Asks the installed library for its version, as any program that uses it would first do. The
// package's version (the project's) and the library's interface version are two numbers: the
// first follows the releases, the second is the chip library's own and stays 0x01030008.
#include <cstdio>

#include "kl80x/bridgelib/xq.h"

int main() {
  std::uint32_t version = 0;
  const kl80x::BridgeStatus status = kl80x::XQ_GetLibraryVersion(&version);
  if (status != kl80x::status::Ok) {
    std::fprintf(stderr, "XQ_GetLibraryVersion failed: %u\n", static_cast<unsigned>(status));
    return 1;
  }
  // A call that reaches the device registry: with an empty device folder, no bridge.
  std::uint32_t count = 99;
  if (kl80x::XQ_QueryDevices(&count, nullptr, kl80x::QueryCount) != kl80x::status::Ok ||
      count != 0) {
    std::fprintf(stderr, "XQ_QueryDevices counted %u bridges in an empty folder\n",
                 static_cast<unsigned>(count));
    return 1;
  }
  std::printf("kl80x %s, library version 0x%08X\n", KL80X_PACKAGE_VERSION,
              static_cast<unsigned>(version));
  return version == kl80x::kLibraryVersion ? 0 : 1;
}
