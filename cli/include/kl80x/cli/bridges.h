// SPDX-License-Identifier: MIT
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
  std::string path;            // device path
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

// The attached bridges, in enumeration order, each with its identity from the same refresh.
// False and `error` when the list cannot be built.
bool ListBridges(std::vector<BridgeInfo>& out, std::string& error);

// One line per bridge, as `list` prints them (no final line feed on the last).
std::string FormatBridgeList(const std::vector<BridgeInfo>& bridges);

// An open bridge, released when the object goes (the session's own handle owner). Once open it
// is named by its device path and device-instance number, never again by its position.
struct OpenBridge {
  CDeviceCommunication device;
  std::uint32_t index = 0;     // where it stood when the selector was resolved
  std::uint32_t instance = 0;  // its device-instance number, 0 when the system cannot tell
  std::string path;            // its device path

  bool IsOpen() const { return device.m_hDevice != nullptr; }
};

// Opens the selected bridge. With Kind::OnlyOne exactly one must be attached; a serial number
// or description must match exactly one bridge. On failure `error` says why (listing what is
// attached when the selection is ambiguous or empty) and the result is false;
// `selectionProblem`, when given, tells a selection that matches no bridge or several (which
// trying again does not change) from a bridge that failed to open.
bool Open(const Selector& selector, OpenBridge& bridge, std::string& error,
          bool* selectionProblem = nullptr);

// Opens exactly the bridge at `path` with device-instance number `instance` (any number when
// 0), or nothing. `status`, when given, receives the library's status: NoDevice when it is not
// there (yet), OpenFailed when something else holds it.
bool OpenIdentity(const std::string& path, std::uint32_t instance, OpenBridge& bridge,
                  std::string& error, BridgeStatus* status = nullptr);

// Opens the bridge with the given device-instance number, wherever it now stands.
bool OpenInstance(std::uint32_t instance, OpenBridge& bridge, std::string& error);

// Reads the record of an open bridge once; false and `error` with the library status.
bool ReadOnce(OpenBridge& bridge, ChipConfiguration& record, std::string& error);

// Reads the record with the window's retry rule: up to five attempts, 1000 ms apart. The first
// open resolves the selection (`instance` 0: by `selector`, else by device-instance number);
// every later attempt opens the same bridge by its path and instance number, so a bridge that
// leaves and another that takes its place in the list is never read instead. A selection that
// matches no bridge or several is not tried again. On success `bridge` is the bridge, still
// open.
bool ReadWithRetry(const Selector& selector, std::uint32_t instance, ChipConfiguration& record,
                   Sleeper& sleeper, std::string& error, OpenBridge& bridge);
// The same for a bridge already named by its path and instance number.
bool ReadIdentityWithRetry(const std::string& path, std::uint32_t instance,
                           ChipConfiguration& record, Sleeper& sleeper, std::string& error,
                           OpenBridge& bridge);

// The library status as words: "NoDevice (2)".
std::string StatusText(BridgeStatus status);

}  // namespace kl80x::cli
