// Finding, selecting, opening and reading attached bridges through the device access library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kl80x/bridgelib/xq.h"
#include "kl80x/config/chip_configuration.h"
#include "kl80x/session/session.h"
#include "kl80x/session/sleeper.h"

namespace kl80x::cli {

// Which bridge a command works on: the library's own open modes, "the one attached", or the
// bridge with a device-instance number (what stays the same while a bridge restarts).
struct Selector {
  enum class Kind { OnlyOne, Index, Serial, Description, Instance };
  Kind kind = Kind::OnlyOne;
  std::uint32_t index = 0;  // the position, or the device-instance number
  std::string text;

  std::string Describe() const;  // "the attached bridge", "bridge 2", "serial number \"X\"" ...
};

// One attached bridge as the device list shows it.
struct BridgeInfo {
  std::uint32_t index = 0;     // position in the enumeration
  std::uint32_t instance = 0;  // device-instance number, 0 when the system cannot tell
  std::uint32_t chip = 0;      // 800, 801, kUnknownChip, or 0 when identification failed
  std::uint32_t flags = 0;     // Opened, Usb2, Usb3
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::string serialNumber;
  std::string description;
  bool heldElsewhere = false;  // open in another program

  std::string ChipName() const;   // "KL800", "KL801" or "unknown"
  std::string LinkSpeed() const;  // "SuperSpeed", "High-Speed" or "Full-Speed"; "-" when held
};

// The attached bridges, in enumeration order. False and `error` when the list cannot be built.
bool ListBridges(std::vector<BridgeInfo>& out, std::string& error);

// One line per bridge, as `list` prints them (no final line feed on the last).
std::string FormatBridgeList(const std::vector<BridgeInfo>& bridges);

// An open bridge, released when the object goes (the session's own handle owner).
struct OpenBridge {
  CDeviceCommunication device;
  std::uint32_t index = 0;     // where it was found when it was opened
  std::uint32_t instance = 0;  // its device-instance number, 0 when the system cannot tell
};

// Opens the selected bridge. With Kind::OnlyOne exactly one must be attached. On failure
// `error` says why (listing what is attached when the selection is ambiguous or empty) and the
// result is false; `selectionProblem`, when given, tells a selection that matches no bridge or
// several (which trying again does not change) from a bridge that failed to open.
bool Open(const Selector& selector, OpenBridge& bridge, std::string& error,
          bool* selectionProblem = nullptr);

// Opens the bridge with the given device-instance number, wherever it now stands.
bool OpenInstance(std::uint32_t instance, OpenBridge& bridge, std::string& error);

// Reads the record of an open bridge once; false and `error` with the library status.
bool ReadOnce(OpenBridge& bridge, ChipConfiguration& record, std::string& error);

// Reads the record with the window's retry rule: up to five attempts, 1000 ms apart, each one
// opening the bridge afresh; a selection that matches no bridge or several is not tried again.
// `instance` 0 selects by `selector`, else by device-instance number. On success `bridge` is the
// bridge, still open.
bool ReadWithRetry(const Selector& selector, std::uint32_t instance, ChipConfiguration& record,
                   Sleeper& sleeper, std::string& error, OpenBridge& bridge);

// The device-instance numbers of the present bridges, in enumeration order; false when the set
// of interfaces cannot be had.
bool PresentInstances(std::vector<std::uint32_t>& out);

// The library status as words: "NoDevice (2)".
std::string StatusText(BridgeStatus status);

}  // namespace kl80x::cli
