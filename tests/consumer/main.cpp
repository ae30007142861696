// Asks the installed library for its version, as any program that uses it would first do.
#include <cstdio>

#include "kl80x/bridgelib/xq.h"
#include "kl80x/version.h"

int main() {
  std::uint32_t version = 0;
  const kl80x::BridgeStatus status = kl80x::XQ_GetLibraryVersion(&version);
  if (status != kl80x::status::Ok) {
    std::fprintf(stderr, "XQ_GetLibraryVersion failed: %u\n", static_cast<unsigned>(status));
    return 1;
  }
  std::printf("kl80x %.*s, library version 0x%08X\n",
              static_cast<int>(kl80x::kProjectVersion.size()), kl80x::kProjectVersion.data(),
              static_cast<unsigned>(version));
  return version == kl80x::kLibraryVersion ? 0 : 1;
}
