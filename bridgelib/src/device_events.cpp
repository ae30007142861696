// SPDX-License-Identifier: MIT
// The device-list change counter of the driver port, for callers above the library.
#include <chrono>

#include "kl80x/bridgelib/xq.h"
#include "kl80x/port/driver_port.h"

namespace kl80x {

std::uint64_t XQ_GetDeviceListChanges() {
  return port::ActivePort().DeviceListChanges();
}

// The timeout is passed on as a plain number of milliseconds: this layer gives no value a special
// meaning, so 0xFFFFFFFF asks for 4294967295 ms, about 49.7 days.
std::uint64_t XQ_WaitForDeviceListChange(std::uint64_t seen, std::uint32_t timeoutMs) {
  return port::ActivePort().WaitForDeviceListChange(seen, std::chrono::milliseconds(timeoutMs));
}

std::uint64_t XQ_GetDeviceChanges(const char* devicePath) {
  if (devicePath == nullptr) return XQ_GetDeviceListChanges();
  return port::ActivePort().DeviceChanges(devicePath);
}

// `seen` must come from XQ_GetDeviceChanges with the same `devicePath`: null compares it with the
// count for the whole list, a path with that interface's count.
std::uint64_t XQ_WaitForDeviceChange(const char* devicePath, std::uint64_t seen,
                                     std::uint32_t timeoutMs) {
  if (devicePath == nullptr) return XQ_WaitForDeviceListChange(seen, timeoutMs);
  return port::ActivePort().WaitForDeviceChange(devicePath, seen,
                                                std::chrono::milliseconds(timeoutMs));
}

}  // namespace kl80x
