// SPDX-License-Identifier: MIT
// The device list and the device queries.
#include "device_list.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "open.h"
#include "registry.h"

namespace kl80x {

using namespace bridgelib;

namespace bridgelib {

std::unique_ptr<DeviceListEntry[]> g_deviceList;
std::uint32_t g_deviceListCount = 0;
std::unique_ptr<DeviceIdentity[]> g_deviceIdentities;

namespace {

constexpr std::uint32_t kQueryModeMask = QueryCount | QueryByIndex | QueryAll;

bool Probe(DeviceHandle handle) {
  std::uint8_t buffer[4] = {};
  return SendRequest(handle, RequestCode(fn::Probe), buffer, sizeof buffer, buffer, sizeof buffer,
                     nullptr) == kRequestSent;
}

void CopyIdentity(DeviceListEntry& entry, const DeviceRecord& record) {
  entry.Type = record.ChipType;
  entry.ID = record.ID;
  std::memcpy(entry.SerialNumber, record.SerialNumber, sizeof entry.SerialNumber);
  std::memcpy(entry.Description, record.Description, sizeof entry.Description);
}

// Fills the entry of a device this thread could not open: held elsewhere, or by a record of
// this process. An open of `path` under way in this process is waited for, so that its record
// is found; then runs under g_openCloseLock so that the record cannot be released meanwhile.
void DescribeHeldDevice(DeviceListEntry& entry, const std::string& path, std::uint32_t instance) {
  std::unique_lock openClose(g_openCloseLock);
  g_openingDone.wait(openClose, [&] { return !g_openingPaths.contains(path); });
  RecordRef held;
  {
    std::shared_lock links(g_openDevicesLinks);
    // Newest first.
    for (auto it = g_openDevices.rbegin(); it != g_openDevices.rend(); ++it) {
      if (it->second->DeviceInstance == instance) {
        held = it->second;
        break;
      }
    }
  }
  if (!held) {
    entry.Type = kUnknownChip;
    return;
  }
  CopyIdentity(entry, *held);
  entry.xqHandle = held->Owner;
  if (held->Owner != nullptr && IsOpenDevice(held->Owner)) {
    entry.OpenState = Probe(held->Owner) ? 3 : 4;
  } else {
    entry.OpenState = 4;
  }
  entry.Flags = SpeedFlags(held->MaxPacketSize);
}

std::uint32_t CountInterfaces() {
  std::vector<port::InterfaceEntry> interfaces;
  if (!port::ActivePort().Enumerate(port::kBridgeInterfaceClass, interfaces)) return 0;
  return static_cast<std::uint32_t>(interfaces.size());
}

// Reads the descriptor text at `index` of the device at `position` into `text`, without a NUL.
BridgeStatus ReadText(std::uint32_t position, std::uint8_t index, char* text, bool& opened) {
  DeviceHandle handle = nullptr;
  opened = false;
  BridgeStatus result = OpenByPosition(position, &handle);
  if (result != status::Ok) return result;
  opened = true;
  std::uint8_t area[kStringAreaSize] = {};
  result = GetStringDescriptor(handle, index, area);
  if (result == status::Ok) {
    const std::string value = DescriptorText(std::span<const std::uint8_t, kStringAreaSize>(area));
    std::memcpy(text, value.data(), value.size());
  }
  XQ_Release(handle);
  return result;
}

}  // namespace

std::uint32_t SpeedFlags(std::uint16_t maxPacketSize) {
  if (maxPacketSize >= 1024) return Usb3;
  if (maxPacketSize >= 512) return Usb2;
  return 0;
}

BridgeStatus BuildDeviceList(std::uint32_t* count) {
  if (count == nullptr) return status::BadParameter;
  g_deviceList.reset();
  g_deviceIdentities.reset();
  g_deviceListCount = 0;
  *count = 0;

  std::vector<port::InterfaceEntry> interfaces;
  port::DriverPort& driver = port::ActivePort();
  // One enumeration for the whole list: every device is opened at the path it gave, so that a
  // refresh of N bridges scans the folder once, not N + 1 times.
  const port::EnumerationRun run(driver);
  if (!driver.Enumerate(port::kBridgeInterfaceClass, interfaces)) return status::SystemError;
  const auto n = static_cast<std::uint32_t>(interfaces.size());
  if (n == 0) return status::Ok;
  std::unique_ptr<DeviceListEntry[]> list(new (std::nothrow) DeviceListEntry[n]);
  std::unique_ptr<DeviceIdentity[]> identities(new (std::nothrow) DeviceIdentity[n]);
  if (!list || !identities) return status::OutOfMemory;

  for (std::uint32_t i = 0; i < n; ++i) {
    const port::InterfaceEntry& found = interfaces[i];
    DeviceIdentity& identity = identities[i];
    identity.DeviceInstance = found.deviceInstance;
    if (found.devicePath.size() < kDevicePathCapacity)
      std::memcpy(identity.DevicePath, found.devicePath.data(), found.devicePath.size());

    DeviceListEntry& entry = list[i];
    entry = DeviceListEntry{};
    DeviceHandle record = nullptr;
    const BridgeStatus opened =
        found.devicePath.empty() ? status::NoDevice
                                 : OpenPath(found.devicePath, found.deviceInstance, &record, false);
    if (opened == status::Ok) {
      if (const RecordRef r = FindOpenDevice(record)) {
        entry.Flags = SpeedFlags(r->MaxPacketSize);
        CopyIdentity(entry, *r);
      }
      entry.OpenState = Probe(record) ? 1 : 2;
      XQ_Release(record);
      continue;
    }
    // A device held open is still where the scan saw it, with the instance number the scan
    // gave; for any other failure the system is asked anew, as the set may have changed.
    std::uint32_t instance = found.deviceInstance;
    const bool held = opened == status::OpenFailed &&
                      port::GetLastSystemError() == port::win32::kSharingViolation;
    if ((!held || instance == 0) && !driver.InstanceAt(port::kBridgeInterfaceClass, i, instance)) {
      // The set changed under us: report an empty list rather than a half-filled one.
      return status::Ok;
    }
    entry.Flags = Opened;
    DescribeHeldDevice(entry, found.devicePath, instance);
  }
  g_deviceList = std::move(list);
  g_deviceIdentities = std::move(identities);
  g_deviceListCount = n;
  *count = n;
  return status::Ok;
}

}  // namespace bridgelib

namespace {
// The count that the calling thread's last refresh reported, which is what its array was sized
// by; none before its first refresh.
thread_local std::optional<std::uint32_t> t_refreshedCount;
}  // namespace

BridgeStatus XQ_RefreshDeviceList(std::uint32_t* count) {
  if (!EnsureLibraryReady()) return status::OutOfMemory;
  std::lock_guard list(g_listLock);
  const BridgeStatus result = BuildDeviceList(count);
  if (count != nullptr) t_refreshedCount = *count;
  return result;
}

BridgeStatus XQ_CopyDeviceList(DeviceListEntry* entries, std::uint32_t* count) {
  if (count == nullptr) return status::BadParameter;
  std::lock_guard list(g_listLock);
  std::uint32_t n = g_deviceListCount;
  if (entries != nullptr && g_deviceList) {
    // Another thread may have refreshed since this one sized its array: copy no more than this
    // thread's own refresh reported, and say how many were copied.
    if (t_refreshedCount) n = std::min(n, *t_refreshedCount);
    std::copy_n(g_deviceList.get(), n, entries);
  }
  *count = n;
  return status::Ok;
}

BridgeStatus XQ_CopyDeviceListN(DeviceListEntry* entries, std::uint32_t capacity,
                                std::uint32_t* copied, std::uint32_t* more) {
  if (copied == nullptr || (entries == nullptr && capacity != 0)) return status::BadParameter;
  std::lock_guard list(g_listLock);
  const std::uint32_t n = g_deviceList ? std::min(capacity, g_deviceListCount) : 0;
  if (n != 0) std::copy_n(g_deviceList.get(), n, entries);
  *copied = n;
  if (more != nullptr) *more = g_deviceListCount - n;
  return status::Ok;
}

BridgeStatus XQ_CopyDeviceIdentities(DeviceListEntry* entries, DeviceIdentity* identities,
                                     std::uint32_t capacity, std::uint32_t* copied,
                                     std::uint32_t* more) {
  if (copied == nullptr || (entries == nullptr && identities == nullptr && capacity != 0))
    return status::BadParameter;
  std::lock_guard list(g_listLock);
  const std::uint32_t n = g_deviceList ? std::min(capacity, g_deviceListCount) : 0;
  if (n != 0 && entries != nullptr) std::copy_n(g_deviceList.get(), n, entries);
  if (n != 0 && identities != nullptr) std::copy_n(g_deviceIdentities.get(), n, identities);
  *copied = n;
  if (more != nullptr) *more = g_deviceListCount - n;
  return status::Ok;
}

BridgeStatus XQ_QueryDevices(void* first, void* second, std::uint32_t flags) {
  // The count and each position's open scan the device set: one run.
  const port::EnumerationRun run(port::ActivePort());
  const std::uint32_t n = CountInterfaces();
  const std::uint32_t mode = flags & kQueryModeMask;
  if (mode == QueryCount) {
    if (first == nullptr) return status::BadParameter;
    *static_cast<std::uint32_t*>(first) = n;
    return status::Ok;
  }
  if (mode == QueryByIndex) {
    if (second == nullptr) return status::BadParameter;
  } else if (mode == QueryAll) {
    if (first == nullptr || second == nullptr) return status::BadParameter;
  } else {
    return status::BadParameter;
  }
  if ((flags & (QuerySerialNumber | QueryDescription)) == 0) return status::BadParameter;
  if (mode == QueryAll) *static_cast<std::uint32_t*>(second) = n;
  if (n == 0) return status::NoDevice;

  const std::uint8_t index = (flags & QuerySerialNumber) ? 3 : 2;
  if (mode == QueryByIndex) {
    const auto position = reinterpret_cast<std::uintptr_t>(first);
    if (position >= n) return status::NoDevice;
    bool opened = false;
    return ReadText(static_cast<std::uint32_t>(position), index, static_cast<char*>(second),
                    opened);
  }

  char** buffers = static_cast<char**>(first);
  std::size_t next = 0;
  BridgeStatus result = status::Ok;
  for (std::uint32_t position = 0; position < n; ++position) {
    bool opened = false;
    result = ReadText(position, index, buffers[next], opened);
    if (!opened) {
      // An unopenable device still uses up its buffer, with an empty text (or, on request, a
      // 32-bit zero), so that later buffers stay in step with the positions.
      const std::size_t zeros = (flags & QueryZeroForUnopenable) ? 4 : 1;
      std::memset(buffers[next], 0, zeros);
      ++next;
      result = status::Ok;
    } else if (result == status::Ok) {
      ++next;
    }
  }
  return result;
}

}  // namespace kl80x
