// SPDX-License-Identifier: MIT
// The device session: one bridge opened for one operation, the record transferred, versions and
// dumps logged, and the bridge released on every path out.
#pragma once

#include <atomic>
#include <cstdint>

#include "kl80x/bridgelib/xq.h"
#include "kl80x/config/chip_configuration.h"

namespace kl80x {

class CDeviceCommunication {
 public:
  CDeviceCommunication() = default;
  ~CDeviceCommunication();
  CDeviceCommunication(const CDeviceCommunication&) = delete;
  CDeviceCommunication& operator=(const CDeviceCommunication&) = delete;

  // 0 when the device is open and its identifiers could be read, 1 otherwise. Once `stop` is
  // set, the open sends no further request and nothing more is asked of the device (a device
  // left open is still released by Close).
  int Open(const std::atomic<bool>* stop = nullptr);
  void Close();

  DeviceHandle m_hDevice = nullptr;
};

// True exactly when one bridge is attached; otherwise logs why.
bool CheckConnectedDevices();

// The most entries the device listing takes room for; a longer list is not printed.
inline constexpr std::uint32_t kMaxListedDevices = 1024;

// Logs one entry of the device list as its four user-facing lines. The texts end at their first
// NUL, and at their field's end when there is none.
void LogDeviceListEntry(std::uint32_t index, const DeviceListEntry& entry);

// The number printed for a listed handle: stable while the device is open, 0 for none.
std::uint32_t HandleNumber(DeviceHandle handle);

// The session operations below take an optional stop flag, checked between their library calls:
// once it is set, the call in flight completes, no further call is made, the device is released
// and the operation returns false without logging a failure.

// Writes `record` into the chip, or erases the stored configuration when it is null.
bool WriteConfigureSettings(ChipConfiguration* record, const std::atomic<bool>* stop = nullptr);

// Reads the chip's configuration into `record` and logs the versions; on every call that gets as
// far as the query stores the queried firmware version (0 when the query failed) into
// `firmwareVersion`.
bool ReadConfigureSettings(ChipConfiguration* record, std::atomic<std::uint32_t>& firmwareVersion,
                           const std::atomic<bool>* stop = nullptr);

// The record's 152 bytes as ten user-facing lines.
void LogHexDump(const ChipConfiguration& record);

}  // namespace kl80x
