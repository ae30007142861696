// The registry of open devices, the library's locks, the one path by which requests reach the
// driver, and the status codes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "control_codes.h"
#include "kl80x/bridgelib/xq.h"
#include "kl80x/port/driver_port.h"

namespace kl80x {

// One device that the library has open. A handle is the record's address.
struct DeviceRecord {
  DeviceRecord* Next = nullptr;
  port::PortHandle FileHandle = port::kInvalidPortHandle;
  std::string DevicePath;
  const bridgelib::ControlCodeTable* ControlCodeTable = nullptr;
  std::uint32_t ChipType = 0;
  std::uint32_t ID = 0;
  char SerialNumber[16] = {};
  char Description[32] = {};
  DeviceRecord* Owner = nullptr;
  std::uint32_t DeviceInstance = 0;
  std::uint16_t MaxPacketSize = 0;
  // Serialises the I/O-control calls made on this device: a connection to the driver carries
  // one request at a time, and a device-list refresh may probe a record that another thread of
  // this process is using.
  std::mutex RequestLock;
};

}  // namespace kl80x

namespace kl80x::bridgelib {

inline constexpr std::size_t kStringAreaSize = 514;

// Head of the open records; the newest first. Changed only under g_openCloseLock, and the
// links themselves only while g_openDevicesLinks is held exclusively.
extern DeviceRecord* g_openDevices;

// Lock order: g_listLock before g_openCloseLock, g_nameMatchLock before g_openCloseLock.
// g_openDevicesLinks is innermost and never held while calling out.
extern std::mutex g_listLock;
extern std::mutex g_openCloseLock;
extern std::mutex g_nameMatchLock;
extern std::shared_mutex g_openDevicesLinks;
extern std::atomic<bool> g_libraryReady;

// The locks are static objects that cannot fail to exist, so the set-up always succeeds; it
// is kept as the one place that marks the library as used.
bool EnsureLibraryReady();

bool IsOpenDevice(DeviceHandle handle);

// Links a fully set-up record in at the head / takes it out. Caller holds g_openCloseLock.
void LinkOpenDevice(DeviceRecord* record);
void UnlinkOpenDevice(DeviceRecord* record);

// Result codes of SendRequest.
inline constexpr std::uint32_t kRequestSent = 0;
inline constexpr std::uint32_t kRequestNotOpen = 1;
inline constexpr std::uint32_t kRequestFailed = 4;

// One I/O-control call for the request code `code` (0x220000 + 4 i). `bytesReturned` may be
// null. The thread's last system error says why a request failed.
std::uint32_t SendRequest(DeviceHandle handle, std::uint32_t code, const void* in,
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

// `area` is kStringAreaSize bytes or null.
BridgeStatus GetStringDescriptor(DeviceHandle handle, std::uint8_t index, std::uint8_t* area);

// The 8-bit text of a string descriptor held in a kStringAreaSize area: the low byte of each
// UTF-16 unit, (bLength - 2) / 2 of them.
std::string DescriptorText(std::span<const std::uint8_t, kStringAreaSize> area);

// Copies a text field that the driver filled into `out`: at most out.size() - 1 bytes, up to
// the first NUL, always terminated and zero-padded.
void CopyTextField(std::span<char> out, std::span<const std::uint8_t> field);

std::uint32_t LoadU32(const std::uint8_t* bytes);
void StoreU32(std::uint8_t* bytes, std::uint32_t value);

}  // namespace kl80x::bridgelib
