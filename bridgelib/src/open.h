// Opening one device by its position in the enumeration, and identifying it.
#pragma once

#include <atomic>
#include <cstdint>

#include "kl80x/bridgelib/xq.h"

namespace kl80x::bridgelib {

// With `stop` set, the identification's remaining requests are left out (the identity stays
// zero); the caller releases the record.
BridgeStatus OpenByPosition(std::uint32_t position, DeviceHandle* handle,
                            const std::atomic<bool>* stop = nullptr);

struct Identity {
  std::uint32_t chipType = 0;
  std::uint32_t id = 0;
  char serialNumber[16] = {};
  char description[32] = {};
};

// False when the driver does not answer DeviceInformation with a zero status word, or when
// `stop` is set after it.
bool IdentifyDevice(DeviceHandle handle, Identity& identity,
                    const std::atomic<bool>* stop = nullptr);

// The bulk packet size that the device descriptor's bcdUSB allows.
std::uint16_t MaxPacketSizeFor(std::uint16_t bcdUSB);

}  // namespace kl80x::bridgelib
