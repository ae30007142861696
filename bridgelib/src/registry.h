// SPDX-License-Identifier: MIT
// The registry of open devices, the library's locks, the one path by which requests reach the
// driver, and the status codes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "control_codes.h"
#include "kl80x/bridgelib/xq.h"
#include "kl80x/bytes/little_endian.h"
#include "kl80x/port/driver_port.h"
#include "kl80x/port/reply_layouts.h"

namespace kl80x {

// One device that the library has open. Its handle is a number that names it in the registry
// and is never given to another record in this process, so a released handle stays unknown.
struct DeviceRecord {
  DeviceHandle Handle = nullptr;
  port::PortHandle FileHandle = port::kInvalidPortHandle;
  std::string DevicePath;
  const bridgelib::ControlCodeTable* ControlCodeTable = nullptr;
  std::uint32_t ChipType = 0;
  std::uint32_t ID = 0;
  char SerialNumber[16] = {};
  char Description[32] = {};
  DeviceHandle Owner = nullptr;  // this record's own handle once identified
  std::uint32_t DeviceInstance = 0;
  std::uint16_t MaxPacketSize = 0;
  // Serialises the I/O-control calls made on this device: a connection to the driver carries
  // one request at a time, and a device-list refresh may probe a record that another thread of
  // this process is using. Release takes it too, so that it waits for the request in flight.
  std::mutex RequestLock;
  bool Released = false;  // guarded by RequestLock: set by release, after which nothing is sent
};

}  // namespace kl80x

namespace kl80x::bridgelib {

using port::layout::kStringAreaSize;

// A record stays alive while any thread uses it, even after its release.
using RecordRef = std::shared_ptr<DeviceRecord>;

// The open records by handle value; a newer record has a larger value. Changed only under
// g_openCloseLock, and only while g_openDevicesLinks is held exclusively. A record is entered
// fully set up (connected and identified) and its identity does not change after.
extern std::map<std::uintptr_t, RecordRef> g_openDevices;

// The paths of the opens under way in this process: connected or connecting, but not yet
// entered (or given up). An open connects and identifies without g_openCloseLock, so that
// opens of different bridges overlap; a refresh that finds such a path held waits for its
// entry here to go before it looks for the record. Guarded by g_openCloseLock;
// g_openingDone is notified as each goes.
extern std::multiset<std::string> g_openingPaths;
extern std::condition_variable g_openingDone;

// Lock order: g_listLock before g_openCloseLock, g_nameMatchLock before g_openCloseLock, and
// g_openCloseLock before a record's RequestLock. g_openDevicesLinks is innermost and never held
// while calling out.
extern std::mutex g_listLock;
extern std::mutex g_openCloseLock;
extern std::mutex g_nameMatchLock;
extern std::shared_mutex g_openDevicesLinks;

// The one-time set-up. The locks are static objects that exist before any entry runs, so
// there is nothing left to set up and it always succeeds; the entries that need the set-up
// still call it first, so that a set-up that can fail has its place.
bool EnsureLibraryReady();

// The open record of `handle`, or null when the handle is not (or no longer) open.
RecordRef FindOpenDevice(DeviceHandle handle);
bool IsOpenDevice(DeviceHandle handle);

// Enters a fully set-up record under a new handle, which it also stores in the record (and in
// its Owner when `identified`); null when out of memory. Caller holds g_openCloseLock.
DeviceHandle LinkOpenDevice(const RecordRef& record, bool identified);
// Takes the record of `handle` out of the registry; null when it is not open. Caller holds
// g_openCloseLock.
RecordRef UnlinkOpenDevice(DeviceHandle handle);

// Result codes of SendRequest.
inline constexpr std::uint32_t kRequestSent = 0;
inline constexpr std::uint32_t kRequestNotOpen = 1;
inline constexpr std::uint32_t kRequestFailed = 4;

// One I/O-control call for the request code `code` (0x220000 + 4 i). `bytesReturned` may be
// null. The thread's last system error says why a request failed.
std::uint32_t SendRequest(DeviceHandle handle, std::uint32_t code, const void* in,
                          std::uint32_t inSize, void* out, std::uint32_t outSize,
                          std::uint32_t* bytesReturned);
// The same on `record` itself, which need not be entered: an open identifies its device
// before it hands out a handle.
std::uint32_t SendRecordRequest(DeviceRecord& record, std::uint32_t code, const void* in,
                                std::uint32_t inSize, void* out, std::uint32_t outSize,
                                std::uint32_t* bytesReturned);

BridgeStatus StatusFromError(std::uint32_t systemError);
BridgeStatus StatusFromSystemError();

// A USB setup packet as the caller gives it; written little-endian on the wire.
struct SetupPacket {
  std::uint8_t requestType = 0;
  std::uint8_t request = 0;
  std::uint16_t value = 0;
  std::uint16_t index = 0;
  std::uint16_t length = 0;
};

// `data` is `length` bytes or null; `transferred` may be null.
BridgeStatus ControlTransfer(DeviceHandle handle, const SetupPacket& setup, void* data,
                             std::uint32_t length, std::uint32_t* transferred);
BridgeStatus ControlTransfer(DeviceRecord& record, const SetupPacket& setup, void* data,
                             std::uint32_t length, std::uint32_t* transferred);

// `area` is kStringAreaSize bytes or null.
BridgeStatus GetStringDescriptor(DeviceHandle handle, std::uint8_t index, std::uint8_t* area);

// The 8-bit text of a string descriptor held in a kStringAreaSize area: the low byte of each
// UTF-16 unit, (bLength - 2) / 2 of them.
std::string DescriptorText(std::span<const std::uint8_t, kStringAreaSize> area);

// Copies a text field that the driver filled into `out`: at most out.size() - 1 bytes, up to
// the first NUL, always terminated and zero-padded.
void CopyTextField(std::span<char> out, std::span<const std::uint8_t> field);

}  // namespace kl80x::bridgelib
