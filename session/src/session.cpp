// SPDX-License-Identifier: MIT
#include "kl80x/session/session.h"

#include <cstddef>
#include <memory>
#include <new>
#include <string_view>

#include "kl80x/config/identity.h"
#include "kl80x/log/format.h"
#include "kl80x/log/logger.h"

namespace kl80x {

namespace {

constexpr const char* kOpenName = "CDeviceCommunication::Open";
constexpr const char* kWriteName = "CDeviceCommunication::Write";
constexpr const char* kReadName = "CDeviceCommunication::Read";
constexpr const char* kFirmwareName = "CDeviceCommunication::GetFirmwareVersion";
constexpr const char* kDriverName = "CDeviceCommunication::GetDriverVersion";
constexpr const char* kLibraryName = "CDeviceCommunication::GetLibraryVersion";

// A line buffer of fixed size that drops what does not fit instead of overrunning.
class LineBuffer final : public FormatSink {
 public:
  static constexpr std::size_t kCapacity = 512;

  void Append(std::string_view text) override {
    const std::size_t room = kCapacity - used_;
    const std::size_t n = text.size() < room ? text.size() : room;
    for (std::size_t i = 0; i < n; ++i) chars_[used_ + i] = text[i];
    used_ += n;
  }
  std::string_view View() const { return std::string_view(chars_, used_); }

 private:
  char chars_[kCapacity] = {};
  std::size_t used_ = 0;
};

// A text field of a list entry, widened one byte per character. The entry promises a NUL inside
// the field; a field without one still ends at its size.
template <std::size_t N>
class WidenedField {
 public:
  explicit WidenedField(const char (&field)[N]) {
    while (length_ < N && field[length_] != '\0') {
      units_[length_] = static_cast<char16_t>(static_cast<unsigned char>(field[length_]));
      ++length_;
    }
  }
  std::u16string_view View() const { return std::u16string_view(units_, length_); }

 private:
  char16_t units_[N] = {};
  std::size_t length_ = 0;
};

bool Stopped(const std::atomic<bool>* stop) {
  return stop != nullptr && stop->load();
}

const char* FlagsText(std::uint32_t flags) {
  if (flags & Usb3) return "[USB 3]";
  if (flags & Usb2) return "[USB 2]";
  if (flags & Opened) return "[OPENED]";
  return "";
}

const char* TypeText(std::uint32_t type) {
  return (type == kChipKL800 || type == kChipKL801) ? "[KL80X]" : "";
}

}  // namespace

void LogDeviceListEntry(std::uint32_t index, const DeviceListEntry& entry) {
  LogUserFacing("Device[%d]", index);
  LogUserFacing("\tFlags: 0x%x %s\n\tType: %d %s\n\tID: 0x%08X\n\txqHandle: 0x%x %s", entry.Flags,
                FlagsText(entry.Flags), static_cast<std::int32_t>(entry.Type), TypeText(entry.Type),
                entry.ID, HandleNumber(entry.xqHandle), entry.xqHandle ? "[Already open]" : "");
  const WidenedField description(entry.Description);
  LogUserFacing("\tDescription: %s", description.View());
  const WidenedField serialNumber(entry.SerialNumber);
  LogUserFacing("\tSerialNumber: %s", serialNumber.View());
}

namespace {

// Refreshes and copies the library's device list and logs it; logs nothing when the list cannot
// be had. `attached` is the count the check started from.
void LogDeviceList(std::uint32_t attached) {
  std::uint32_t listed = 0;
  if (XQ_RefreshDeviceList(&listed) != status::Ok) return;
  if (listed == 0 || listed > kMaxListedDevices) return;

  // The count comes from the driver's enumeration: an allocation that cannot be had ends the
  // listing, it must not end the process.
  const std::size_t room = listed;
  std::unique_ptr<DeviceListEntry[]> entries(new (std::nothrow) DeviceListEntry[room]);
  if (!entries) return;

  std::uint32_t copied = 0;
  // Another thread may refresh in between: the copy is bounded by the room we have.
  if (XQ_CopyDeviceListN(entries.get(), listed, &copied, nullptr) != status::Ok || copied == 0)
    return;

  LogUserFacing("List of Connected Devices!\n");
  for (std::uint32_t i = 0; i < attached && i < copied && i < room; ++i) {
    LogDeviceListEntry(i, entries[i]);
  }
  LogUserFacing("");
}

}  // namespace

std::uint32_t HandleNumber(DeviceHandle handle) {
  if (!handle) return 0;
  // The handle's value folded into 32 bits: stable while the device stays open, which is as
  // long as a listed handle means anything.
  const auto value = reinterpret_cast<std::uintptr_t>(handle);
  const auto folded = static_cast<std::uint32_t>(value ^ (static_cast<std::uint64_t>(value) >> 32));
  return folded != 0 ? folded : 1;
}

CDeviceCommunication::~CDeviceCommunication() {
  Close();
}

int CDeviceCommunication::Open(const std::atomic<bool>* stop) {
  if (XQ_Open(PositionArgument(0), OpenByIndex, &m_hDevice, stop) != status::Ok) {
    // The library leaves the handle as it was, or clears it; never keep anything but none.
    m_hDevice = nullptr;
    if (Stopped(stop)) return 1;  // stopped between its requests: no failure to report
    LogDiagnostic("\t%s FAILED! XQ_Open", kOpenName);
    return 1;
  }
  if (Stopped(stop)) return 1;
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  if (XQ_GetVIDPID(m_hDevice, &vid, &pid) != status::Ok) {
    LogDiagnostic("\t%s FAILED! XQ_GetVIDPID", kOpenName);
    return 1;
  }
  if (!IsDriverIdentity(vid, pid)) {
    LogDiagnostic("\t%s WARNING! XQ_GetVIDPID VID=0x%04x PID=0x%04x", kOpenName, vid, pid);
  }
  return 0;
}

void CDeviceCommunication::Close() {
  if (m_hDevice) {
    XQ_Release(m_hDevice);
    m_hDevice = nullptr;
  }
}

bool CheckConnectedDevices() {
  std::uint32_t attached = 0;
  if (XQ_QueryDevices(&attached, nullptr, QueryCount) != status::Ok) attached = 0;

  if (attached == 0) {
    LogUserFacing("No device is connected to the machine!");
    LogUserFacing("Please connect a device!\n");
    return false;
  }
  if (attached == 1) return true;

  LogDeviceList(attached);
  LogUserFacing("More than one device is connected to the machine!");
  LogUserFacing("Please ensure only one device is connected!\n");
  return false;
}

bool WriteConfigureSettings(ChipConfiguration* record, const std::atomic<bool>* stop) {
  LogDiagnostic("SendData");
  if (record) {
    LogUserFacing("WRITE CONFIGURATION");
    LogHexDump(*record);
    LogUserFacing("");
  }

  CDeviceCommunication device;
  device.Open(stop);
  if (Stopped(stop)) return false;  // the device is released on the way out

  bool written = false;
  if (!device.m_hDevice) {
    LogDiagnostic("\t%s FAILED! Invalid handle", kWriteName);
  } else {
    const BridgeStatus st = XQ_SetChipConfiguration(device.m_hDevice, record);
    if (st != status::Ok) {
      LogDiagnostic("\t%s FAILED! XQ_SetChipConfiguration [0x%x]", kWriteName, st);
    } else {
      LogDiagnostic("\tWriteConfigureSettings SUCCESSFUL!");
      written = true;
    }
  }
  if (!written) LogUserFacing("ERROR. Write operation failed!");

  device.Close();
  LogDiagnostic("\n\n");
  return written;
}

bool ReadConfigureSettings(ChipConfiguration* record, std::atomic<std::uint32_t>& firmwareVersion,
                           const std::atomic<bool>* stop) {
  LogDiagnostic("RecvData");

  CDeviceCommunication device;
  device.Open(stop);
  if (Stopped(stop)) return false;  // the device is released on the way out

  // The version queries run with or without a handle: without one they report their failure.
  std::uint32_t firmware = 0;
  BridgeStatus st = XQ_GetFirmwareVersion(device.m_hDevice, &firmware);
  if (st != status::Ok) {
    LogDiagnostic("\t%s FAILED! XQ_GetFirmwareVersion [0x%x]", kFirmwareName, st);
    firmware = 0;
  }
  LogUserFacing("Device Firmware Version: 0x%04X", firmware);
  firmwareVersion.store(firmware);
  if (Stopped(stop)) return false;

  std::uint32_t driver = 0;
  st = XQ_GetDriverVersion(device.m_hDevice, &driver);
  if (st != status::Ok) {
    LogDiagnostic("\t%s FAILED! XQ_GetDriverVersion [0x%x]", kDriverName, st);
    driver = 0;
  }
  LogUserFacing("ZEBL Driver Version: 0x%08X", driver);
  if (Stopped(stop)) return false;

  std::uint32_t library = 0;
  st = XQ_GetLibraryVersion(&library);
  if (st != status::Ok) {
    LogDiagnostic("\t%s FAILED! GetLibraryVersion [0x%x]", kLibraryName, st);
    library = 0;
  }
  LogUserFacing("ZEBL Library Version: 0x%08X", library);
  LogUserFacing("");

  bool read = false;
  if (!device.m_hDevice) {
    LogDiagnostic("\t%s FAILED! Invalid handle", kReadName);
  } else {
    st = XQ_GetChipConfiguration(device.m_hDevice, record);
    if (st != status::Ok) {
      LogDiagnostic("\t%s FAILED! XQ_GetChipConfiguration [0x%x]", kReadName, st);
    } else {
      LogDiagnostic("\tReadConfigureSettings SUCCESSFUL!");
      LogUserFacing("READ CONFIGURATION");
      LogHexDump(*record);
      LogUserFacing("");
      read = true;
    }
  }
  if (!read) LogUserFacing("ERROR. Read operation failed!");

  device.Close();
  LogDiagnostic("");
  return read;
}

void LogHexDump(const ChipConfiguration& record) {
  const ChipConfigurationBytes bytes = Serialize(record);
  for (std::size_t start = 0; start < bytes.size(); start += 16) {
    LineBuffer line;
    FormatTo(line, "%04X:", start);
    for (std::size_t j = start; j < start + 16 && j + 1 < bytes.size(); j += 2) {
      FormatTo(line, " %02X%02X", bytes[j], bytes[j + 1]);
    }
    LogUserFacing("%s", line.View());
  }
}

}  // namespace kl80x
