// SPDX-License-Identifier: MIT
// XQ_Open, XQ_Release and the internal open and identification they are built on.
#include "open.h"

#include <cstring>
#include <new>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "kl80x/config/identity.h"
#include "registry.h"

namespace kl80x {

using namespace bridgelib;

namespace bridgelib {
namespace {

using port::layout::kDeviceInformationSize;
constexpr std::uint32_t kDeviceInformationQuery = 17;
constexpr std::uint32_t kDeviceDescriptorSize = 18;
constexpr std::uint32_t kVariantBit = 1u << 25;

bool Stopped(const std::atomic<bool>* stop) {
  return stop != nullptr && stop->load();
}

// Reads the device descriptor; false when the driver refuses.
bool ReadDeviceDescriptor(DeviceRecord& record, std::uint8_t (&descriptor)[kDeviceDescriptorSize]) {
  std::memset(descriptor, 0, sizeof descriptor);
  return SendRecordRequest(record, RequestCode(fn::DeviceDescriptor), descriptor, sizeof descriptor,
                           descriptor, sizeof descriptor, nullptr) == kRequestSent;
}

std::uint32_t ChipTypeFromProduct(DeviceRecord& record) {
  std::uint8_t descriptor[kDeviceDescriptorSize];
  if (!ReadDeviceDescriptor(record, descriptor)) return kUnknownChip;
  switch (le::GetU16(descriptor + 10)) {
    case kKL801ProductId:
      return kChipKL801;
    case kKL800ProductId:
      return kChipKL800;
    default:
      return kUnknownChip;
  }
}

// Whether the device's descriptor text at `index` is exactly `name`, byte for byte.
bool DescriptorMatches(DeviceHandle handle, std::uint8_t index, std::string_view name) {
  std::uint8_t area[kStringAreaSize] = {};
  if (GetStringDescriptor(handle, index, area) != status::Ok) return false;
  return DescriptorText(std::span<const std::uint8_t, kStringAreaSize>(area)) == name;
}

}  // namespace

BridgeStatus ConfirmOrRelease(DeviceHandle* handle) {
  const std::uint32_t confirmed =
      SendRequest(*handle, RequestCode(fn::ConfirmOpen), nullptr, 0, nullptr, 0, nullptr);
  if (confirmed != kRequestSent) {
    const BridgeStatus failure =
        confirmed == kRequestFailed ? StatusFromSystemError() : status::UnknownHandle;
    XQ_Release(*handle);
    *handle = nullptr;
    return failure;
  }
  return status::Ok;
}

std::uint16_t MaxPacketSizeFor(std::uint16_t bcdUSB) {
  if (bcdUSB >= 0x0300) return 1024;
  if (bcdUSB < 0x0210) return 64;  // a 2.00 device may be full speed: only 2.10 tells
  return 512;
}

bool IdentifyDevice(DeviceRecord& record, Identity& identity, const std::atomic<bool>* stop) {
  std::uint8_t info[kDeviceInformationSize] = {};
  le::PutU32(info, kDeviceInformationQuery);
  if (SendRecordRequest(record, RequestCode(fn::DeviceInformation), info, sizeof info, info,
                        sizeof info, nullptr) != kRequestSent ||
      le::GetU32(info) != 0 || Stopped(stop)) {
    return false;
  }

  // The variant bit lives in the chip register at 0x00018400.
  std::uint8_t word[4] = {};
  const SetupPacket readRegister{0xC0, 3, 0x0001, 0x8400, sizeof word};
  if (ControlTransfer(record, readRegister, word, sizeof word, nullptr) == status::Ok) {
    identity.chipType = (le::GetU32(word) & kVariantBit) ? kChipKL801 : kChipKL800;
  } else if (Stopped(stop)) {
    return false;
  } else {
    identity.chipType = ChipTypeFromProduct(record);
  }
  identity.id = le::GetU32(info + 8);
  CopyTextField(identity.serialNumber, std::span<const std::uint8_t>(info + 16, 16));
  CopyTextField(identity.description, std::span<const std::uint8_t>(info + 32, 32));
  return true;
}

BridgeStatus OpenByPosition(std::uint32_t position, DeviceHandle* handle,
                            const std::atomic<bool>* stop) {
  if (!EnsureLibraryReady()) return status::OutOfMemory;
  if (handle == nullptr) return status::MissingArgument;

  std::vector<port::InterfaceEntry> interfaces;
  if (!port::ActivePort().Enumerate(port::kBridgeInterfaceClass, interfaces) ||
      position >= interfaces.size() || interfaces[position].devicePath.empty()) {
    return status::NoDevice;
  }
  // The scan gave the instance number with the path (0 when the system cannot tell).
  return OpenPath(interfaces[position].devicePath, interfaces[position].deviceInstance, handle,
                  false, stop);
}

namespace {

// An open's place in g_openingPaths from before its connect until its record is entered or
// it gives up, so that a refresh never finds the path held by this process with no record.
class OpeningPath {
 public:
  explicit OpeningPath(const std::string& path) {
    std::lock_guard openClose(g_openCloseLock);
    entry_ = g_openingPaths.insert(path);
  }
  ~OpeningPath() {
    if (!done_) Leave();
  }
  OpeningPath(const OpeningPath&) = delete;
  OpeningPath& operator=(const OpeningPath&) = delete;

  // Enters `record` under a new handle and leaves the set in one step; null when out of memory.
  DeviceHandle Link(const RecordRef& record, bool identified) {
    DeviceHandle handle = nullptr;
    {
      std::lock_guard openClose(g_openCloseLock);
      handle = LinkOpenDevice(record, identified);
      g_openingPaths.erase(entry_);
      done_ = true;
    }
    g_openingDone.notify_all();
    return handle;
  }

 private:
  void Leave() {
    {
      std::lock_guard openClose(g_openCloseLock);
      g_openingPaths.erase(entry_);
      done_ = true;
    }
    g_openingDone.notify_all();
  }

  std::multiset<std::string>::iterator entry_;
  bool done_ = false;
};

}  // namespace

BridgeStatus OpenPath(const std::string& path, std::uint32_t instance, DeviceHandle* handle,
                      bool exactInstance, const std::atomic<bool>* stop) {
  if (!EnsureLibraryReady()) return status::OutOfMemory;
  if (handle == nullptr) return status::MissingArgument;

  RecordRef record;
  std::optional<OpeningPath> opening;
  try {
    record = std::make_shared<DeviceRecord>();
    record->DevicePath = path;
    opening.emplace(path);
  } catch (const std::bad_alloc&) {
    return status::OutOfMemory;
  }

  // The connect and the identification run on this thread's own record, which no other thread
  // can reach until it is entered: opens of different bridges overlap, and the record handed
  // out is the one this connection made.
  port::DriverPort& driver = port::ActivePort();
  const port::PortHandle file = driver.Open(path);
  if (file == port::kInvalidPortHandle) return status::OpenFailed;
  if (exactInstance) {
    // The bridge that answered must be the one asked for: its own word where the port has it,
    // else what one enumeration says of the path.
    std::uint32_t actual = 0;
    if (!driver.InstanceOf(file, actual)) {
      std::vector<port::InterfaceEntry> interfaces;
      bool listed = false;
      if (driver.Enumerate(port::kBridgeInterfaceClass, interfaces)) {
        for (const port::InterfaceEntry& e : interfaces) {
          if (e.devicePath == path) {
            actual = e.deviceInstance;
            listed = true;
            break;
          }
        }
      }
      if (!listed) {
        driver.Close(file);
        port::SetLastSystemError(port::win32::kFileNotFound);
        return status::NoDevice;
      }
    }
    if (instance != 0 && actual != instance) {
      driver.Close(file);
      port::SetLastSystemError(port::win32::kFileNotFound);
      return status::NoDevice;
    }
    instance = actual;
  }
  record->FileHandle = file;
  record->DeviceInstance = instance;
  record->ControlCodeTable = &g_controlCodeTable;

  // A device that cannot be identified is still opened, with its identity left zero.
  bool identified = false;
  if (!Stopped(stop)) {
    if (Identity identity; IdentifyDevice(*record, identity, stop)) {
      record->ChipType = identity.chipType;
      record->ID = identity.id;
      std::memcpy(record->SerialNumber, identity.serialNumber, sizeof record->SerialNumber);
      std::memcpy(record->Description, identity.description, sizeof record->Description);
      identified = true;
    }
  }
  if (!Stopped(stop)) {
    if (std::uint8_t descriptor[kDeviceDescriptorSize]; ReadDeviceDescriptor(*record, descriptor)) {
      record->MaxPacketSize = MaxPacketSizeFor(le::GetU16(descriptor + 2));
    }
  }

  const DeviceHandle opened = opening->Link(record, identified);
  if (opened == nullptr) {
    driver.Close(file);
    return status::OutOfMemory;
  }
  *handle = opened;
  return status::Ok;
}

}  // namespace bridgelib

BridgeStatus XQ_Open(const void* first, std::uint32_t flags, DeviceHandle* handle,
                     const std::atomic<bool>* stop) {
  BridgeStatus result = status::Ok;
  if (flags & (OpenBySerialNumber | OpenByDescription)) {
    if (!EnsureLibraryReady()) return status::OutOfMemory;
    if (first == nullptr) return status::MissingArgument;
    const std::string_view name(static_cast<const char*>(first));
    const std::uint8_t index =
        (flags & OpenBySerialNumber) ? kSerialNumberIndex : kDescriptionIndex;
    std::vector<port::InterfaceEntry> interfaces;
    // The count and every candidate's open scan the device set: one run.
    const port::EnumerationRun run(port::ActivePort());
    if (!port::ActivePort().Enumerate(port::kBridgeInterfaceClass, interfaces)) interfaces.clear();
    const std::size_t count = interfaces.size();
    if (count == 0) return status::NoDevice;

    bool matched = false;
    for (std::size_t position = 0; position < count && !matched; ++position) {
      if (Stopped(stop)) return status::Aborted;
      std::lock_guard nameMatch(g_nameMatchLock);
      result = OpenByPosition(static_cast<std::uint32_t>(position), handle, stop);
      if (result != status::Ok) continue;
      if (!Stopped(stop) && DescriptorMatches(*handle, index, name)) {
        matched = true;
      } else {
        XQ_Release(*handle);
        *handle = nullptr;
        result = status::NoDevice;
      }
    }
    if (!matched) return Stopped(stop) ? status::Aborted : result;
  } else if (flags & OpenFirst) {
    result = OpenByPosition(0, handle, stop);
  } else if (flags & OpenByIndex) {
    const std::uintptr_t position = reinterpret_cast<std::uintptr_t>(first);
    if (position > UINT32_MAX) return status::NoDevice;
    result = OpenByPosition(static_cast<std::uint32_t>(position), handle, stop);
  } else {
    return status::BadParameter;
  }
  if (result != status::Ok) return result;
  if (Stopped(stop)) {
    XQ_Release(*handle);
    *handle = nullptr;
    return status::Aborted;
  }
  return ConfirmOrRelease(handle);
}

BridgeStatus XQ_Release(DeviceHandle handle) {
  std::lock_guard openClose(g_openCloseLock);
  const RecordRef record = UnlinkOpenDevice(handle);
  if (!record) return status::UnknownHandle;
  {
    // Waits for a request in flight on another thread; none goes out after this.
    std::lock_guard request(record->RequestLock);
    record->Released = true;
  }
  port::ActivePort().Close(record->FileHandle);
  // The record itself goes with its last user.
  return status::Ok;
}

}  // namespace kl80x
