// SPDX-License-Identifier: MIT
// The process-wide device list rebuilt by XQ_RefreshDeviceList.
#pragma once

#include <cstdint>
#include <memory>

#include "kl80x/bridgelib/xq.h"

namespace kl80x::bridgelib {

// Both changed only under g_listLock.
extern std::unique_ptr<DeviceListEntry[]> g_deviceList;
extern std::uint32_t g_deviceListCount;
// The identity of each entry of g_deviceList, in the same order; changed with it.
extern std::unique_ptr<DeviceIdentity[]> g_deviceIdentities;

// Rebuilds the list; the caller holds g_listLock.
BridgeStatus BuildDeviceList(std::uint32_t* count);

// The Flags speed bits for a bulk packet size.
std::uint32_t SpeedFlags(std::uint16_t maxPacketSize);

}  // namespace kl80x::bridgelib
