// SPDX-License-Identifier: MIT
// Opening one device by its position in the enumeration, and identifying it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "kl80x/bridgelib/xq.h"

namespace kl80x {
struct DeviceRecord;
}  // namespace kl80x

namespace kl80x::bridgelib {

// The fixed string-descriptor indices of the serial number and the product description.
inline constexpr std::uint8_t kSerialNumberIndex = 3;
inline constexpr std::uint8_t kDescriptionIndex = 2;

// With `stop` set, the identification's remaining requests are left out (the identity stays
// zero); the caller releases the record.
BridgeStatus OpenByPosition(std::uint32_t position, DeviceHandle* handle,
                            const std::atomic<bool>* stop = nullptr);

// Opens the device at `path`, which an enumeration gave with `instance` (0 when the system
// cannot tell), and identifies it as OpenByPosition does; no enumeration. OpenFailed and the
// thread's last error when the path cannot be opened. With `exactInstance` the opened device
// must have `instance` (any, when 0), told by the port or else by one enumeration, and the
// record gets the number it has: NoDevice (and nothing open) otherwise. The connect and the
// identification hold no process-wide lock (opens of different bridges overlap); the path is
// in g_openingPaths meanwhile, and the record is entered, identified, under g_openCloseLock.
// `stop` as for OpenByPosition.
BridgeStatus OpenPath(const std::string& path, std::uint32_t instance, DeviceHandle* handle,
                      bool exactInstance, const std::atomic<bool>* stop = nullptr);

// Sends ConfirmOpen on a just-opened `*handle`; on failure releases it, clears `*handle` and
// returns the failure's status.
BridgeStatus ConfirmOrRelease(DeviceHandle* handle);

struct Identity {
  std::uint32_t chipType = 0;
  std::uint32_t id = 0;
  char serialNumber[16] = {};
  char description[32] = {};
};

// False when the driver does not answer DeviceInformation with a zero status word, or when
// `stop` is set after it.
bool IdentifyDevice(DeviceRecord& record, Identity& identity,
                    const std::atomic<bool>* stop = nullptr);

// The bulk packet size that the device descriptor's bcdUSB allows.
std::uint16_t MaxPacketSizeFor(std::uint16_t bcdUSB);

}  // namespace kl80x::bridgelib
