// SPDX-License-Identifier: MIT
// The entries that name a bridge by what stays the same while it restarts: its device path and
// its device-instance number.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "open.h"
#include "registry.h"

namespace kl80x {

using namespace bridgelib;

BridgeStatus XQ_OpenByPath(const char* devicePath, std::uint32_t instance, DeviceHandle* handle) {
  if (devicePath == nullptr || handle == nullptr) return status::MissingArgument;
  const std::string_view path(devicePath);
  // The length must stay below the capacity so that the path and its NUL fit
  // DeviceIdentity::DevicePath.
  if (path.empty() || path.size() >= kDevicePathCapacity) return status::BadParameter;
  // With `true`, OpenPath checks the instance number of the device it has opened and returns
  // NoDevice on a mismatch; an `instance` of 0 accepts whichever device is at the path.
  BridgeStatus result = OpenPath(std::string(path), instance, handle, true);
  if (result == status::OpenFailed) {
    // Nothing there is not the same as something there that cannot be had.
    const std::uint32_t error = port::GetLastSystemError();
    // Other errors, such as a sharing violation, stay OpenFailed: the device is there but held.
    if (error == port::win32::kFileNotFound || error == port::win32::kDevNotExist ||
        error == port::win32::kDeviceNotConnected)
      result = status::NoDevice;
  }
  if (result != status::Ok) return result;
  // On failure this releases the new handle and sets it to null, so the caller has nothing to
  // release.
  return ConfirmOrRelease(handle);
}

BridgeStatus XQ_OpenByInstance(std::uint32_t instance, DeviceHandle* handle) {
  if (handle == nullptr) return status::MissingArgument;
  // Zero stands for an unknown instance number in the scan, and XQ_OpenByPath would take it as no
  // check at all.
  if (instance == 0) return status::BadParameter;
  std::vector<port::InterfaceEntry> interfaces;
  if (!port::ActivePort().Enumerate(port::kBridgeInterfaceClass, interfaces))
    return status::NoDevice;
  for (const port::InterfaceEntry& e : interfaces) {
    // The number goes along with the path, so a different device that took the path after the scan
    // is refused.
    if (e.deviceInstance == instance && !e.devicePath.empty())
      return XQ_OpenByPath(e.devicePath.c_str(), instance, handle);
  }
  return status::NoDevice;
}

BridgeStatus XQ_GetDeviceIdentity(DeviceHandle handle, DeviceIdentity* identity) {
  // The reference keeps the record alive through the copy even if another thread releases the
  // handle.
  const RecordRef record = FindOpenDevice(handle);
  if (!record) return status::UnknownHandle;
  if (identity == nullptr) return status::MissingArgument;
  *identity = DeviceIdentity{};
  identity->DeviceInstance = record->DeviceInstance;
  if (record->DevicePath.size() >= kDevicePathCapacity) return status::BadParameter;
  // No NUL is copied: the zeroed struct supplies it, as the path is shorter than the field.
  std::memcpy(identity->DevicePath, record->DevicePath.data(), record->DevicePath.size());
  return status::Ok;
}

BridgeStatus XQ_GetDescriptorText(DeviceHandle handle, std::uint32_t which, char* text) {
  const std::uint32_t kinds = which & (QuerySerialNumber | QueryDescription);
  // Exactly one kind must be asked for; both, neither or an extra bit is refused.
  if (which != kinds || (kinds != QuerySerialNumber && kinds != QueryDescription))
    return status::BadParameter;
  if (text == nullptr) return status::MissingArgument;
  if (!IsOpenDevice(handle)) return status::UnknownHandle;
  std::uint8_t area[kStringAreaSize] = {};
  const BridgeStatus result = GetStringDescriptor(
      handle, kinds == QuerySerialNumber ? kSerialNumberIndex : kDescriptionIndex, area);
  if (result != status::Ok) return result;
  const std::string value = DescriptorText(std::span<const std::uint8_t, kStringAreaSize>(area));
  // bLength is one byte, so a text has at most 126 characters; the bound is kept all the same.
  const std::size_t n = std::min<std::size_t>(value.size(), kQueryTextCapacity - 1);
  // `text` must have room for kQueryTextCapacity bytes, and is written only on success.
  std::memcpy(text, value.data(), n);
  text[n] = '\0';
  return status::Ok;
}

}  // namespace kl80x
