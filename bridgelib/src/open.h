// Opening one device by its position in the enumeration, and identifying it.
#pragma once

#include <cstdint>

#include "kl80x/bridgelib/xq.h"

namespace kl80x::bridgelib {

BridgeStatus OpenByPosition(std::uint32_t position, DeviceHandle* handle);

struct Identity {
  std::uint32_t chipType = 0;
  std::uint32_t id = 0;
  char serialNumber[16] = {};
  char description[32] = {};
};

// False when the driver does not answer DeviceInformation with a zero status word.
bool IdentifyDevice(DeviceHandle handle, Identity& identity);

// The bulk packet size that the device descriptor's bcdUSB allows.
std::uint16_t MaxPacketSizeFor(std::uint16_t bcdUSB);

}  // namespace kl80x::bridgelib
