// Placeholder until the emulator client lands: reports that no bridge is present.
#include "kl80x/port/emulated_port.h"

#include <cstdlib>
#include <unistd.h>

namespace kl80x::port {
namespace {
class NoBridgePort final : public DriverPort {
 public:
  bool Enumerate(std::string_view, std::vector<InterfaceEntry>& out) override {
    out.clear();
    return true;
  }
  bool InstanceAt(std::string_view, std::uint32_t, std::uint32_t&) override { return false; }
  PortHandle Open(const std::string&) override {
    SetLastSystemError(win32::kFileNotFound);
    return kInvalidPortHandle;
  }
  bool IoControl(PortHandle, std::uint32_t, const void*, std::uint32_t, void*, std::uint32_t,
                 std::uint32_t& bytesReturned) override {
    bytesReturned = 0;
    SetLastSystemError(win32::kInvalidHandle);
    return false;
  }
  void Close(PortHandle) override {}
};
}  // namespace

std::string DeviceDirectory() {
  if (const char* d = std::getenv("ZEBL_DEVICE_DIR"); d && *d) return d;
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r) return std::string(r) + "/zebl";
  return "/tmp/zebl-" + std::to_string(::getuid());
}

std::unique_ptr<DriverPort> MakeEmulatedPort() { return std::make_unique<NoBridgePort>(); }
}  // namespace kl80x::port
