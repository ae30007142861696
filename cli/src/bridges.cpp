#include "kl80x/cli/bridges.h"

#include <algorithm>
#include <cstring>

#include "kl80x/log/format.h"
#include "kl80x/log/logger.h"
#include "kl80x/port/driver_port.h"
#include "kl80x/session/read_retry.h"

namespace kl80x::cli {
namespace {

std::string FieldText(const char* field, std::size_t size) {
  return std::string(field, strnlen(field, size));
}

std::string AttachedList() {
  std::vector<BridgeInfo> bridges;
  std::string error;
  if (!ListBridges(bridges, error))
    return "\n(the attached bridges cannot be listed: " + error + ")";
  if (bridges.empty()) return "";
  return "\nAttached:\n" + FormatBridgeList(bridges);
}

// Finds where an open handle stands in the enumeration, through the device list, which shows
// this process's own open records with their handles.
bool PositionOf(DeviceHandle handle, std::uint32_t& position) {
  std::uint32_t count = 0;
  if (XQ_RefreshDeviceList(&count) != status::Ok) return false;
  count = std::min(count, kMaxListedDevices);
  std::vector<DeviceListEntry> entries(count);
  std::uint32_t copied = count;
  if (XQ_CopyDeviceList(entries.data(), &copied) != status::Ok) return false;
  copied = std::min(copied, count);
  for (std::uint32_t i = 0; i < copied; ++i) {
    if (entries[i].xqHandle == handle) {
      position = i;
      return true;
    }
  }
  return false;
}

std::uint32_t InstanceAt(std::uint32_t position) {
  std::uint32_t instance = 0;
  if (!port::ActivePort().InstanceAt(port::kBridgeInterfaceClass, position, instance)) return 0;
  return instance;
}

bool OpenAt(std::uint32_t position, OpenBridge& bridge, BridgeStatus& status) {
  bridge.device.Close();
  status = XQ_Open(PositionArgument(position), OpenByIndex, &bridge.device.m_hDevice);
  if (status != status::Ok) {
    bridge.device.m_hDevice = nullptr;
    return false;
  }
  bridge.index = position;
  bridge.instance = InstanceAt(position);
  return true;
}

std::string OpenFailure(const std::string& what, BridgeStatus status) {
  if (status == status::OpenFailed)
    return what + " cannot be opened: it is open in another program (" + StatusText(status) + ")";
  if (status == status::NoDevice) return "no bridge matches " + what + AttachedList();
  return what + " cannot be opened: " + StatusText(status);
}

}  // namespace

std::string Selector::Describe() const {
  switch (kind) {
    case Kind::OnlyOne:
      return "the attached bridge";
    case Kind::Index:
      return Format("bridge %u", index);
    case Kind::Serial:
      return "the bridge with serial number \"" + text + "\"";
    case Kind::Description:
      return "the bridge with description \"" + text + "\"";
    case Kind::Instance:
      return Format("the bridge with device-instance number %u", index);
  }
  return "the bridge";
}

std::string BridgeInfo::ChipName() const {
  if (chip == kChipKL800) return "KL800";
  if (chip == kChipKL801) return "KL801";
  return "unknown";
}

std::string BridgeInfo::LinkSpeed() const {
  if (heldElsewhere) return "-";
  if ((flags & Usb3) != 0) return "SuperSpeed";
  if ((flags & Usb2) != 0) return "High-Speed";
  return "Full-Speed";
}

bool PresentInstances(std::vector<std::uint32_t>& out) {
  out.clear();
  std::vector<port::InterfaceEntry> entries;
  if (!port::ActivePort().Enumerate(port::kBridgeInterfaceClass, entries)) return false;
  for (const port::InterfaceEntry& e : entries) out.push_back(e.deviceInstance);
  return true;
}

bool ListBridges(std::vector<BridgeInfo>& out, std::string& error) {
  out.clear();
  std::uint32_t count = 0;
  BridgeStatus s = XQ_RefreshDeviceList(&count);
  if (s != status::Ok) {
    error = "the device list cannot be built: " + StatusText(s);
    return false;
  }
  count = std::min(count, kMaxListedDevices);
  std::vector<DeviceListEntry> entries(count);
  std::uint32_t copied = count;
  s = XQ_CopyDeviceList(entries.data(), &copied);
  if (s != status::Ok) {
    error = "the device list cannot be copied: " + StatusText(s);
    return false;
  }
  copied = std::min(copied, count);
  std::vector<std::uint32_t> instances;
  PresentInstances(instances);
  for (std::uint32_t i = 0; i < copied; ++i) {
    const DeviceListEntry& e = entries[i];
    BridgeInfo b;
    b.index = i;
    b.instance = i < instances.size() ? instances[i] : 0;
    b.chip = e.Type;
    b.flags = e.Flags;
    b.vendorId = static_cast<std::uint16_t>(e.ID >> 16);
    b.productId = static_cast<std::uint16_t>(e.ID & 0xFFFF);
    b.serialNumber = FieldText(e.SerialNumber, sizeof e.SerialNumber);
    b.description = FieldText(e.Description, sizeof e.Description);
    b.heldElsewhere = (e.Flags & Opened) != 0 && e.xqHandle == nullptr;
    out.push_back(std::move(b));
  }
  return true;
}

std::string FormatBridgeList(const std::vector<BridgeInfo>& bridges) {
  std::string s;
  for (const BridgeInfo& b : bridges) {
    if (!s.empty()) s += '\n';
    if (b.heldElsewhere) {
      s += Format("%u  %-7s %-10s %-11s %-15s %s  (open elsewhere)", b.index, "?", "-", "-", "-",
                  "-");
      continue;
    }
    s += Format("%u  %-7s %-10s 0x%04X:0x%04X %-15s %s", b.index, b.ChipName(), b.LinkSpeed(),
                static_cast<unsigned>(b.vendorId), static_cast<unsigned>(b.productId),
                b.serialNumber.empty() ? std::string("-") : b.serialNumber, b.description);
  }
  return s;
}

bool Open(const Selector& selector, OpenBridge& bridge, std::string& error,
          bool* selectionProblem) {
  bridge.device.Close();
  bool ignored = false;
  bool& selection = selectionProblem != nullptr ? *selectionProblem : ignored;
  selection = false;
  BridgeStatus s = status::Ok;
  switch (selector.kind) {
    case Selector::Kind::OnlyOne: {
      std::uint32_t count = 0;
      if (XQ_QueryDevices(&count, nullptr, QueryCount) != status::Ok) count = 0;
      if (count == 0) {
        selection = true;
        error = "no bridge is attached";
        return false;
      }
      if (count > 1) {
        selection = true;
        error = Format(
                    "%u bridges are attached; choose one with --index, --serial or "
                    "--description",
                    count) +
                AttachedList();
        return false;
      }
      if (OpenAt(0, bridge, s)) return true;
      error = OpenFailure(selector.Describe(), s);
      return false;
    }
    case Selector::Kind::Index:
      if (OpenAt(selector.index, bridge, s)) return true;
      selection = s == status::NoDevice;
      error = OpenFailure(selector.Describe(), s);
      return false;
    case Selector::Kind::Serial:
    case Selector::Kind::Description: {
      const std::uint32_t mode =
          selector.kind == Selector::Kind::Serial ? OpenBySerialNumber : OpenByDescription;
      s = XQ_Open(selector.text.c_str(), mode, &bridge.device.m_hDevice);
      if (s != status::Ok) {
        bridge.device.m_hDevice = nullptr;
        selection = s == status::NoDevice;
        error = OpenFailure(selector.Describe(), s);
        return false;
      }
      std::uint32_t position = 0;
      if (PositionOf(bridge.device.m_hDevice, position)) {
        bridge.index = position;
        bridge.instance = InstanceAt(position);
      }
      return true;
    }
    case Selector::Kind::Instance:
      if (OpenInstance(selector.index, bridge, error)) return true;
      selection = error.find("no bridge with") == 0;
      return false;
  }
  error = "unknown selector";
  return false;
}

bool OpenInstance(std::uint32_t instance, OpenBridge& bridge, std::string& error) {
  // The library opens by position, so a bridge that leaves or comes back around the open
  // (another one restarting after its write) shifts the positions: the open then finds another
  // bridge, or one that another thread holds. The open counts only when the enumeration is the
  // same before and after it; otherwise it is tried again, as is a sharing violation. Moves are
  // single instants, so a few quick tries get past them.
  constexpr int kMoveRetries = 50;
  for (int attempt = 0;; ++attempt) {
    std::vector<std::uint32_t> before, after;
    if (!PresentInstances(before)) {
      error = "the attached bridges cannot be enumerated";
      return false;
    }
    const auto it = std::find(before.begin(), before.end(), instance);
    if (it == before.end()) {
      error = Format("no bridge with device-instance number %u is attached", instance);
      return false;
    }
    BridgeStatus s = status::Ok;
    const auto position = static_cast<std::uint32_t>(it - before.begin());
    const bool opened = OpenAt(position, bridge, s);
    const bool still = PresentInstances(after) && after == before;
    if (opened && still) {
      bridge.instance = instance;
      return true;
    }
    if (opened) bridge.device.Close();
    // A sharing violation may be another thread of this process holding the bridge for an
    // instant, after it opened a shifted position itself.
    const bool transient = !still || (!opened && s == status::OpenFailed);
    if (!transient || attempt + 1 >= kMoveRetries) {
      // The message is made only now: listing what is attached opens every bridge.
      error = opened
                  ? Format(
                        "the bridge with device-instance number %u moved while it was "
                        "opened",
                        instance)
                  : OpenFailure(Format("the bridge with device-instance number %u", instance), s);
      return false;
    }
  }
}

bool ReadOnce(OpenBridge& bridge, ChipConfiguration& record, std::string& error) {
  ZeroFill(record);
  const BridgeStatus s = XQ_GetChipConfiguration(bridge.device.m_hDevice, &record);
  if (s != status::Ok) {
    LogDiagnostic("\t%s FAILED! XQ_GetChipConfiguration [0x%x]", "kl80x-cli read", s);
    error = "the configuration cannot be read: " + StatusText(s);
    return false;
  }
  LogUserFacing("READ CONFIGURATION");
  LogHexDump(record);
  return true;
}

bool ReadWithRetry(const Selector& selector, std::uint32_t instance, ChipConfiguration& record,
                   Sleeper& sleeper, std::string& error, OpenBridge& bridge) {
  // No wait after the last attempt: nothing follows it here.
  return RetryRead(sleeper, WaitAfterLast::No, [&] {
    bool selectionProblem = false;
    const bool opened = instance != 0 ? OpenInstance(instance, bridge, error)
                                      : Open(selector, bridge, error, &selectionProblem);
    if (opened && ReadOnce(bridge, record, error)) return ReadAttempt::Succeeded;
    bridge.device.Close();
    return selectionProblem ? ReadAttempt::GiveUp : ReadAttempt::Failed;
  });
}

std::string StatusText(BridgeStatus s) {
  const char* name = "status";
  switch (s) {
    case status::Ok:
      name = "Ok";
      break;
    case status::UnknownHandle:
      name = "UnknownHandle";
      break;
    case status::NoDevice:
      name = "NoDevice";
      break;
    case status::OpenFailed:
      name = "OpenFailed";
      break;
    case status::RequestFailed:
      name = "RequestFailed";
      break;
    case status::OutOfMemory:
      name = "OutOfMemory";
      break;
    case status::BadParameter:
      name = "BadParameter";
      break;
    case status::MissingArgument:
      name = "MissingArgument";
      break;
    case status::NoMoreItems:
      name = "NoMoreItems";
      break;
    case status::TimedOut:
      name = "TimedOut";
      break;
    case status::Aborted:
      name = "Aborted";
      break;
    case status::Pending:
      name = "Pending";
      break;
    case status::Incomplete:
      name = "Incomplete";
      break;
    case status::EndOfFile:
      name = "EndOfFile";
      break;
    case status::Busy:
      name = "Busy";
      break;
    case status::NoSystemResources:
      name = "NoSystemResources";
      break;
    case status::Disconnected:
      name = "Disconnected";
      break;
    case status::SystemError:
      name = "SystemError";
      break;
    default:
      break;
  }
  return Format("%s (%u)", name, s);
}

}  // namespace kl80x::cli
