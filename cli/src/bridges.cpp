// SPDX-License-Identifier: MIT
#include "kl80x/cli/bridges.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "kl80x/log/format.h"
#include "kl80x/log/logger.h"
#include "kl80x/session/read_retry.h"

namespace kl80x::cli {
namespace {

// Lists the attached bridges, opens the one a user asks for and reads its configuration with
// retries. ListBridges takes the enumeration that the error texts and the serial or description
// search work from. Open resolves a Selector to one bridge and leaves its handle, path and
// instance number in an OpenBridge. The retrying reads keep that path and instance number, so
// after an attempt has opened a bridge, later attempts return to the same one instead of resolving
// the selector again. Failures come back as false with a text in `error`; a separate selection
// flag marks choices that another attempt is not expected to settle.
std::string FieldText(const char* field, std::size_t size) {
  // strnlen stops at the field's end, so a field filled completely, with no terminating zero, is
  // taken whole and never read past.
  return std::string(field, strnlen(field, size));
}

// Makes a new enumeration each time it is called. The text starts with a newline so that it can be
// appended directly to a message, and it is empty when nothing is attached. A listing failure
// becomes part of the text, so the message being built is still given.
std::string AttachedList() {
  std::vector<BridgeInfo> bridges;
  std::string error;
  if (!ListBridges(bridges, error))
    return "\n(the attached bridges cannot be listed: " + error + ")";
  if (bridges.empty()) return "";
  return "\nAttached:\n" + FormatBridgeList(bridges);
}

// "what: why", the attached bridges listed when the one asked for is not among them.
std::string OpenFailure(const std::string& what, BridgeStatus status) {
  if (status == status::OpenFailed)
    return what + ": cannot be opened: it is open in another program (" + StatusText(status) + ")";
  if (status == status::NoDevice) return what + ": not attached" + AttachedList();
  return what + ": cannot be opened: " + StatusText(status);
}

// Takes the path and instance number of a bridge just opened some other way than by them.
bool LearnIdentity(OpenBridge& bridge, std::string& error) {
  DeviceIdentity identity;
  const BridgeStatus s = XQ_GetDeviceIdentity(bridge.device.m_hDevice, &identity);
  if (s != status::Ok) {
    // Closed here, so a false return never leaves the caller with an open bridge whose identity is
    // unknown.
    bridge.device.Close();
    error = "the opened bridge's device path cannot be told: " + StatusText(s);
    return false;
  }
  bridge.instance = identity.DeviceInstance;
  bridge.path = identity.DevicePath;
  return true;
}

// Opens the bridge at `position` of a new enumeration: a user's way to name it, resolved once.
bool OpenPosition(std::uint32_t position, OpenBridge& bridge, BridgeStatus& status,
                  std::string& error) {
  bridge.device.Close();
  status = XQ_Open(PositionArgument(position), OpenByIndex, &bridge.device.m_hDevice);
  if (status != status::Ok) {
    bridge.device.m_hDevice = nullptr;
    return false;
  }
  bridge.index = position;
  // When this fails, `status` is still Ok and `error` is already filled. When the open itself
  // fails, `status` holds the reason and `error` is left for the caller to word.
  return LearnIdentity(bridge, error);
}

// Opens the bridge that an enumeration listed at `position`, at its path and with its instance
// number, so that the bridge opened is the one listed.
bool OpenListed(const DeviceIdentity& listed, std::uint32_t position, OpenBridge& bridge,
                BridgeStatus& status, std::string& error) {
  // A path too long for the identity is not given: the position is all there is.
  if (listed.DevicePath[0] == '\0') return OpenPosition(position, bridge, status, error);
  bridge.device.Close();
  status = XQ_OpenByPath(listed.DevicePath, listed.DeviceInstance, &bridge.device.m_hDevice);
  if (status != status::Ok) {
    bridge.device.m_hDevice = nullptr;
    return false;
  }
  bridge.index = position;
  return LearnIdentity(bridge, error);
}

// The one bridge whose serial number or description is `text`: every listed bridge is opened
// by its path and asked, so that a text that two bridges carry is refused, not resolved to the
// first of them.
bool OpenByText(const Selector& selector, OpenBridge& bridge, std::string& error, bool& selection) {
  // Anything but a serial selector is treated as a description; Open sends only these two kinds
  // here.
  const std::uint32_t which =
      selector.kind == Selector::Kind::Serial ? QuerySerialNumber : QueryDescription;
  std::vector<BridgeInfo> listed;
  if (!ListBridges(listed, error)) return false;
  std::vector<const BridgeInfo*> matches;
  BridgeStatus lastFailure = status::Ok;
  for (const BridgeInfo& b : listed) {
    // These cannot be opened by path, so they are recorded as an open failure without trying. That
    // changes the message below if nothing matches.
    if (b.heldElsewhere || b.path.empty()) {
      lastFailure = status::OpenFailed;
      continue;
    }
    auto candidate = std::make_unique<OpenBridge>();
    BridgeStatus s = status::Ok;
    std::string ignored;
    if (!OpenIdentity(b.path, b.instance, *candidate, ignored, &s)) {
      lastFailure = s;
      continue;
    }
    char text[kQueryTextCapacity] = {};
    if (XQ_GetDescriptorText(candidate->device.m_hDevice, which, text) != status::Ok ||
        selector.text != text) {
      continue;
    }
    // Points into `listed`, which must not be changed or resized while `matches` is in use.
    matches.push_back(&b);
    if (matches.size() == 1) {
      // Kept open: the bridge cannot change hands while the others are asked.
      bridge.device.Close();
      // Moves the open handle to the caller's bridge. The candidate takes the caller's old one in
      // exchange and goes out of scope with it.
      std::swap(bridge.device.m_hDevice, candidate->device.m_hDevice);
      bridge.index = b.index;
      bridge.instance = b.instance;
      bridge.path = b.path;
    }
  }
  if (matches.size() == 1) return true;
  // With two or more matches the first is still open here; it is released before the refusal.
  bridge.device.Close();
  selection = true;
  if (matches.empty()) {
    // For example, with one bridge held elsewhere and another carrying a different serial number,
    // nothing matches but the held one was never asked. The answer is then uncertain, so
    // `selection` is cleared and ReadWithRetry may try again.
    if (lastFailure == status::OpenFailed) {
      error = selector.Describe() +
              ": no bridge that can be opened has it; a bridge open in another program was not "
              "asked" +
              AttachedList();
      selection = false;
    } else {
      error = selector.Describe() + ": not attached" + AttachedList();
    }
    return false;
  }
  std::vector<BridgeInfo> matching;
  for (const BridgeInfo* m : matches) matching.push_back(*m);
  error = Format("%u bridges match %s; choose one with --instance:\n",
                 static_cast<unsigned>(matches.size()), selector.Describe()) +
          FormatBridgeList(matching);
  return false;
}

}  // namespace

// Gives a noun phrase that callers complete, as in "the bridge at index 2: not attached". `index`
// holds the list position for Kind::Index and the device-instance number for Kind::Instance.
std::string Selector::Describe() const {
  switch (kind) {
    case Kind::OnlyOne:
      return "the attached bridge";
    case Kind::Index:
      return Format("the bridge at index %u", index);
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
  // Tested from the fastest down: flags with both bits set give SuperSpeed, and flags with neither
  // give Full-Speed.
  if ((flags & Usb3) != 0) return "SuperSpeed";
  if ((flags & Usb2) != 0) return "High-Speed";
  return "Full-Speed";
}

bool ListBridges(std::vector<BridgeInfo>& out, std::string& error) {
  out.clear();
  std::uint32_t count = 0;
  BridgeStatus s = XQ_RefreshDeviceList(&count);
  if (s != status::Ok) {
    error = "the device list cannot be built: " + StatusText(s);
    return false;
  }
  // Caps the size of both arrays, and with it the number of entries asked for below.
  count = std::min(count, kMaxListedDevices);
  std::vector<DeviceListEntry> entries(count);
  std::vector<DeviceIdentity> identities(count);
  std::uint32_t copied = 0;
  // Fills both arrays in parallel: entry i and identity i describe the same bridge. Only the first
  // `copied` elements are used.
  s = XQ_CopyDeviceIdentities(entries.data(), identities.data(), count, &copied, nullptr);
  if (s != status::Ok) {
    error = "the device list cannot be copied: " + StatusText(s);
    return false;
  }
  for (std::uint32_t i = 0; i < copied; ++i) {
    const DeviceListEntry& e = entries[i];
    BridgeInfo b;
    b.index = i;
    b.instance = identities[i].DeviceInstance;
    b.path = FieldText(identities[i].DevicePath, sizeof identities[i].DevicePath);
    b.chip = e.Type;
    b.flags = e.Flags;
    // The vendor is the high half of the ID and the product the low half: 0x12345678 gives 0x1234
    // and 0x5678.
    b.vendorId = static_cast<std::uint16_t>(e.ID >> 16);
    b.productId = static_cast<std::uint16_t>(e.ID & 0xFFFF);
    b.serialNumber = FieldText(e.SerialNumber, sizeof e.SerialNumber);
    b.description = FieldText(e.Description, sizeof e.Description);
    // An opened entry that comes with a handle is not counted as held elsewhere.
    b.heldElsewhere = (e.Flags & Opened) != 0 && e.xqHandle == nullptr;
    out.push_back(std::move(b));
  }
  return true;
}

// Lines are separated, not ended, by newlines, so the caller decides what follows the last one. An
// empty list gives an empty string.
std::string FormatBridgeList(const std::vector<BridgeInfo>& bridges) {
  std::string s;
  for (const BridgeInfo& b : bridges) {
    if (!s.empty()) s += '\n';
    if (b.heldElsewhere) {
      s += Format("%u  i%-6u %-7s %-10s %-11s %-15s %s  (open elsewhere)", b.index, b.instance, "?",
                  "-", "-", "-", "-");
      continue;
    }
    s +=
        Format("%u  i%-6u %-7s %-10s 0x%04X:0x%04X %-15s %s", b.index, b.instance, b.ChipName(),
               b.LinkSpeed(), static_cast<unsigned>(b.vendorId), static_cast<unsigned>(b.productId),
               b.serialNumber.empty() ? std::string("-") : b.serialNumber, b.description);
  }
  return s;
}

bool Open(const Selector& selector, OpenBridge& bridge, std::string& error,
          bool* selectionProblem) {
  bridge.device.Close();
  bool ignored = false;
  // Lets every case set the flag without testing whether the caller passed a pointer.
  bool& selection = selectionProblem != nullptr ? *selectionProblem : ignored;
  selection = false;
  BridgeStatus s = status::Ok;
  switch (selector.kind) {
    case Selector::Kind::OnlyOne: {
      // One enumeration counts the bridges and names the one that is opened.
      DeviceIdentity only;
      // There is room for one identity, and `more` counts those that did not fit: with three
      // bridges attached, 1 + 2 gives 3.
      std::uint32_t copied = 0, more = 0;
      if (XQ_EnumerateDeviceIdentities(&only, 1, &copied, &more) != status::Ok) copied = more = 0;
      const std::uint32_t count = copied + more;
      if (count == 0) {
        selection = true;
        error = "no bridge is attached";
        return false;
      }
      if (count > 1) {
        selection = true;
        error = Format(
                    "%u bridges are attached; choose one with --index, --instance, --serial or "
                    "--description",
                    count) +
                AttachedList();
        return false;
      }
      if (OpenListed(only, 0, bridge, s, error)) return true;
      // With `s` still Ok the bridge did open but its identity could not be read, and `error`
      // already says so.
      if (s != status::Ok) error = OpenFailure(selector.Describe(), s);
      return false;
    }
    case Selector::Kind::Index:
      if (OpenPosition(selector.index, bridge, s, error)) return true;
      // Only a position with no bridge is a wrong choice. A bridge that is there but cannot be
      // opened leaves the flag false, so a retrying caller tries again.
      selection = s == status::NoDevice;
      if (s != status::Ok) error = OpenFailure(selector.Describe(), s);
      return false;
    case Selector::Kind::Serial:
    case Selector::Kind::Description:
      return OpenByText(selector, bridge, error, selection);
    case Selector::Kind::Instance:
      if (OpenInstance(selector.index, bridge, error)) return true;
      // Depends on the wording OpenInstance uses for NoDevice. Its other failures start
      // differently; changing that text without this test would turn a missing bridge into a
      // retryable failure.
      selection = error.find("no bridge with") == 0;
      return false;
  }
  error = "unknown selector";
  return false;
}

bool OpenIdentity(const std::string& path, std::uint32_t instance, OpenBridge& bridge,
                  std::string& error, BridgeStatus* status) {
  bridge.device.Close();
  const BridgeStatus s = XQ_OpenByPath(path.c_str(), instance, &bridge.device.m_hDevice);
  // Set on success as well, so the caller can read it either way.
  if (status != nullptr) *status = s;
  if (s != status::Ok) {
    bridge.device.m_hDevice = nullptr;
    // Instance 0 stands for no known number, so the message names the bridge by its path instead.
    const std::string what = instance != 0
                                 ? Format("the bridge with device-instance number %u", instance)
                                 : "the bridge at " + path;
    if (s == status::NoDevice) {
      error = what + ": not attached at " + path;
    } else {
      error = OpenFailure(what, s);
    }
    return false;
  }
  bridge.path = path;
  DeviceIdentity identity;
  // The number the open bridge reports takes precedence. If it cannot be asked, the requested one
  // is kept and the open still succeeds. `index` is not touched, as no list position is known
  // here.
  bridge.instance = XQ_GetDeviceIdentity(bridge.device.m_hDevice, &identity) == status::Ok
                        ? identity.DeviceInstance
                        : instance;
  return true;
}

bool OpenInstance(std::uint32_t instance, OpenBridge& bridge, std::string& error) {
  bridge.device.Close();
  const BridgeStatus s = XQ_OpenByInstance(instance, &bridge.device.m_hDevice);
  if (s != status::Ok) {
    bridge.device.m_hDevice = nullptr;
    error = s == status::NoDevice
                ? Format("no bridge with device-instance number %u is attached", instance)
                : OpenFailure(Format("the bridge with device-instance number %u", instance), s);
    return false;
  }
  return LearnIdentity(bridge, error);
}

bool ReadOnce(OpenBridge& bridge, ChipConfiguration& record, std::string& error) {
  // Clears what an earlier attempt left in the record before it is filled again.
  ZeroFill(record);
  const BridgeStatus s = XQ_GetChipConfiguration(bridge.device.m_hDevice, &record);
  if (s != status::Ok) {
    LogDiagnostic("\t%s FAILED! XQ_GetChipConfiguration [0x%x]", "kl80x-cli read", s);
    error = "the configuration cannot be read: " + StatusText(s);
    return false;
  }
  // The dump is formatted before it reaches the logger: only when there is one.
  if (g_pLogger != nullptr) {
    LogUserFacing("READ CONFIGURATION");
    LogHexDump(record);
  }
  return true;
}

namespace {

// The retry rule over an open that names the bridge at the first attempt and by its identity
// at every later one.
template <typename FirstOpen>
bool ReadRetrying(FirstOpen firstOpen, ChipConfiguration& record, Sleeper& sleeper,
                  std::string& error, OpenBridge& bridge) {
  // Empty until an attempt has opened a bridge. If attempt 1 fails to open, attempt 2 calls
  // `firstOpen` again; if attempt 1 opens but cannot read, attempt 2 goes through OpenIdentity
  // with the path and number saved here.
  std::string path;
  std::uint32_t instance = 0;
  // No wait after the last attempt: nothing follows it here.
  return RetryRead(sleeper, WaitAfterLast::No, [&] {
    bool selectionProblem = false;
    const bool opened = path.empty() ? firstOpen(bridge, error, selectionProblem)
                                     : OpenIdentity(path, instance, bridge, error);
    if (opened) {
      path = bridge.path;
      instance = bridge.instance;
      if (ReadOnce(bridge, record, error)) return ReadAttempt::Succeeded;
    }
    // Each failed attempt ends closed, so the next one opens afresh. After a success the bridge
    // stays open for the caller.
    bridge.device.Close();
    // The flag is new for each attempt and only `firstOpen` can set it, so a failed reopen by
    // identity is always retryable.
    return selectionProblem ? ReadAttempt::GiveUp : ReadAttempt::Failed;
  });
}

}  // namespace

// A nonzero `instance` takes the place of the selector.
bool ReadWithRetry(const Selector& selector, std::uint32_t instance, ChipConfiguration& record,
                   Sleeper& sleeper, std::string& error, OpenBridge& bridge) {
  return ReadRetrying(
      [&](OpenBridge& b, std::string& e, bool& selection) {
        if (instance == 0) return Open(selector, b, e, &selection);
        if (OpenInstance(instance, b, e)) return true;
        // A missing instance number is retried here, whereas the same number given through a
        // Selector ends the attempts at once.
        selection = false;
        return false;
      },
      record, sleeper, error, bridge);
}

bool ReadIdentityWithRetry(const std::string& path, std::uint32_t instance,
                           ChipConfiguration& record, Sleeper& sleeper, std::string& error,
                           OpenBridge& bridge) {
  // The selection flag is ignored, so no failure here gives up early; the retry rule alone decides
  // when to stop.
  return ReadRetrying(
      [&](OpenBridge& b, std::string& e, bool&) { return OpenIdentity(path, instance, b, e); },
      record, sleeper, error, bridge);
}

std::string StatusText(BridgeStatus s) {
  const char* name = XQ_StatusName(s);
  // A status without a name still shows its number: 250 would read "status (250)".
  return Format("%s (%u)", name != nullptr ? name : "status", s);
}

}  // namespace kl80x::cli
