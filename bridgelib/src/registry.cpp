// SPDX-License-Identifier: MIT
#include "registry.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

namespace kl80x::bridgelib {

std::map<std::uintptr_t, RecordRef> g_openDevices;
std::mutex g_listLock;
std::mutex g_openCloseLock;
std::mutex g_nameMatchLock;
std::shared_mutex g_openDevicesLinks;
std::multiset<std::string> g_openingPaths;
std::condition_variable g_openingDone;

namespace {
// The value of the next handle; changed only under g_openCloseLock. Values are never reused: a
// 64-bit count does not wrap within a process's life.
std::uintptr_t g_nextHandleValue = 1;
}  // namespace

bool EnsureLibraryReady() {
  return true;
}

RecordRef FindOpenDevice(DeviceHandle handle) {
  if (handle == nullptr) return nullptr;
  std::shared_lock links(g_openDevicesLinks);
  const auto it = g_openDevices.find(reinterpret_cast<std::uintptr_t>(handle));
  return it == g_openDevices.end() ? nullptr : it->second;
}

bool IsOpenDevice(DeviceHandle handle) {
  return FindOpenDevice(handle) != nullptr;
}

DeviceHandle LinkOpenDevice(const RecordRef& record, bool identified) {
  const std::uintptr_t value = g_nextHandleValue;
  // The handle is a name, never turned back into an address.
  const auto handle = reinterpret_cast<DeviceHandle>(value);
  record->Handle = handle;
  record->Owner = identified ? handle : nullptr;
  try {
    std::unique_lock links(g_openDevicesLinks);
    g_openDevices.emplace(value, record);
  } catch (const std::bad_alloc&) {
    record->Handle = nullptr;
    record->Owner = nullptr;
    return nullptr;
  }
  ++g_nextHandleValue;
  return handle;
}

RecordRef UnlinkOpenDevice(DeviceHandle handle) {
  std::unique_lock links(g_openDevicesLinks);
  const auto it = g_openDevices.find(reinterpret_cast<std::uintptr_t>(handle));
  if (it == g_openDevices.end()) return nullptr;
  RecordRef record = std::move(it->second);
  g_openDevices.erase(it);
  return record;
}

std::uint32_t SendRequest(DeviceHandle handle, std::uint32_t code, const void* in,
                          std::uint32_t inSize, void* out, std::uint32_t outSize,
                          std::uint32_t* bytesReturned) {
  if (bytesReturned != nullptr) *bytesReturned = 0;
  const RecordRef record = FindOpenDevice(handle);
  if (!record) return kRequestNotOpen;
  return SendRecordRequest(*record, code, in, inSize, out, outSize, bytesReturned);
}

std::uint32_t SendRecordRequest(DeviceRecord& record, std::uint32_t code, const void* in,
                                std::uint32_t inSize, void* out, std::uint32_t outSize,
                                std::uint32_t* bytesReturned) {
  if (bytesReturned != nullptr) *bytesReturned = 0;
  const std::uint32_t function = (code / 4) % 4096;
  const std::uint32_t driverCode =
      function < kFunctionCount ? (*record.ControlCodeTable)[function] : kUnsupportedCode;
  if (driverCode == kUnsupportedCode) {
    // The driver has no such function; nothing is sent.
    port::SetLastSystemError(port::win32::kInvalidFunction);
    return kRequestFailed;
  }
  std::uint32_t returned = 0;
  bool ok = false;
  {
    std::lock_guard request(record.RequestLock);
    // Released by another thread since it was looked up: nothing more goes to the device.
    if (record.Released) return kRequestNotOpen;
    ok = port::ActivePort().IoControl(record.FileHandle, driverCode, in, inSize, out, outSize,
                                      returned);
  }
  if (!ok) return kRequestFailed;
  if (bytesReturned != nullptr) *bytesReturned = std::min(returned, outSize);
  return kRequestSent;
}

BridgeStatus StatusFromError(std::uint32_t systemError) {
  namespace w = port::win32;
  switch (systemError) {
    case w::kSuccess:
      return status::Ok;
    case w::kInvalidHandle:
      return status::UnknownHandle;
    case w::kBadDevice:
      return status::NoDevice;
    case w::kNotEnoughMemory:
      return status::OutOfMemory;
    case w::kInvalidParameter:
      return status::BadParameter;
    case w::kNoMoreItems:
      return status::NoMoreItems;
    case w::kSemTimeout:
      return status::TimedOut;
    case w::kOperationAborted:
      return status::Aborted;
    case w::kIoPending:
      return status::Pending;
    case w::kIoIncomplete:
      return status::Incomplete;
    case w::kHandleEof:
      return status::EndOfFile;
    case w::kBusy:
      return status::Busy;
    case w::kNoSystemResources:
      return status::NoSystemResources;
    case w::kDevNotExist:
    case w::kDeviceNotConnected:
      return status::Disconnected;
    default:
      return status::SystemError;
  }
}

BridgeStatus StatusFromSystemError() {
  return StatusFromError(port::GetLastSystemError());
}

BridgeStatus ControlTransfer(DeviceHandle handle, const SetupPacket& setup, void* data,
                             std::uint32_t length, std::uint32_t* transferred) {
  const RecordRef record = FindOpenDevice(handle);
  if (!record) return status::UnknownHandle;
  return ControlTransfer(*record, setup, data, length, transferred);
}

BridgeStatus ControlTransfer(DeviceRecord& record, const SetupPacket& setup, void* data,
                             std::uint32_t length, std::uint32_t* transferred) {
  constexpr std::uint32_t kSetupSize = 8, kSpare = 2, kMinimumData = 512;
  constexpr std::uint8_t kDeviceToHost = 0x80;  // bit 7 of the request type
  if (length > std::numeric_limits<std::uint32_t>::max() - kSetupSize - kSpare) {
    return status::BadParameter;  // the request size would not fit the driver's 32 bits
  }
  const std::uint32_t size = std::max(length, kMinimumData) + kSetupSize + kSpare;
  std::unique_ptr<std::uint8_t[]> request(new (std::nothrow) std::uint8_t[size]());
  if (!request) return status::OutOfMemory;

  std::uint8_t* r = request.get();
  r[0] = setup.requestType;
  r[1] = setup.request;
  le::PutU16(r + 2, setup.value);
  le::PutU16(r + 4, setup.index);
  le::PutU16(r + 6, setup.length);
  const bool deviceToHost = (setup.requestType & kDeviceToHost) != 0;
  if (!deviceToHost && data != nullptr && length > 0) std::memcpy(r + kSetupSize, data, length);

  const std::uint32_t sent =
      SendRecordRequest(record, RequestCode(fn::ControlRequest), r, size, r, size, nullptr);
  if (sent == kRequestNotOpen) return status::UnknownHandle;
  if (sent != kRequestSent) return StatusFromSystemError();

  if (deviceToHost && data != nullptr && length > 0) std::memcpy(data, r + kSetupSize, length);
  if (transferred != nullptr) *transferred = length;
  return status::Ok;
}

BridgeStatus GetStringDescriptor(DeviceHandle handle, std::uint8_t index, std::uint8_t* area) {
  if (!IsOpenDevice(handle)) return status::UnknownHandle;
  constexpr std::uint32_t kSize = port::layout::kStringRequestSize;
  constexpr std::uint32_t kAreaOffset = port::layout::kStringAreaOffset;
  std::unique_ptr<std::uint8_t[]> request(new (std::nothrow) std::uint8_t[kSize]());
  if (!request) return status::OutOfMemory;

  std::uint8_t* r = request.get();
  r[0] = 3;  // string descriptor
  r[1] = index;
  le::PutU32(r + 4, static_cast<std::uint32_t>(kStringAreaSize));
  le::PutU32(r + 8, 0);  // language
  if (area != nullptr) std::memcpy(r + kAreaOffset, area, kStringAreaSize);

  const std::uint32_t sent =
      SendRequest(handle, RequestCode(fn::StringDescriptor), r, kSize, r, kSize, nullptr);
  if (sent == kRequestNotOpen) return status::UnknownHandle;
  if (sent != kRequestSent) return StatusFromSystemError();
  if (area != nullptr) std::memcpy(area, r + kAreaOffset, kStringAreaSize);
  return status::Ok;
}

std::string DescriptorText(std::span<const std::uint8_t, kStringAreaSize> area) {
  const std::size_t bLength = area[0];
  // bLength is one byte, so the units end by byte 254: always inside the area.
  const std::size_t units = bLength < 2 ? 0 : (bLength - 2) / 2;
  std::string text(units, '\0');
  for (std::size_t i = 0; i < units; ++i) text[i] = static_cast<char>(area[2 + 2 * i]);
  return text;
}

void CopyTextField(std::span<char> out, std::span<const std::uint8_t> field) {
  if (out.empty()) return;
  std::fill(out.begin(), out.end(), '\0');
  const std::size_t limit = std::min(out.size() - 1, field.size());
  for (std::size_t i = 0; i < limit && field[i] != 0; ++i) out[i] = static_cast<char>(field[i]);
}

}  // namespace kl80x::bridgelib
