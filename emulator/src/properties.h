// SPDX-License-Identifier: MIT
// The one table of a bridge's properties: the command line, `ctl plug`, scenario files and
// `ctl set` all find a property here, with its parser, its range and its help text, so that a
// property and its rule are written once.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "chip.h"

namespace kl80x::emulator {

// A bridge to be served: its hardware, where it sits, and what its flash starts with.
struct BridgeSpec {
  BridgeProperties properties;
  std::uint32_t instance = 0;  // 0: 1001 + slot
  bool held = false;
  std::optional<ChipConfigurationBytes> record;  // programmed into the flash at start
};

inline constexpr std::uint32_t kMaxInstance = 999999999;

// Where a property may be given.
enum PropertyPlace : unsigned {
  kOnCommandLine = 1,  // --NAME VALUE (a flag without value for a level marked `flag`)
  kInPlug = 2,         // ctl plug --NAME VALUE
  kInScenario = 4,     // "jsonKey": VALUE
  kInSet = 8,          // ctl set INDEX NAME VALUE
};

struct BridgeProperty {
  enum class Kind { Decimal, Hex, Level, Record };
  std::string_view name;     // option and `ctl set` key: "driver-version"
  std::string_view jsonKey;  // scenario key: "driverVersion"
  Kind kind;
  unsigned places;
  bool flag;               // a level given on the command line and to plug by its name alone
  std::uint32_t min, max;  // Decimal, Hex
  std::span<const std::uint32_t> allowed;                // when not empty, the only values taken
  std::string_view valueName;                            // "800|801", "HEX", "0|1"
  std::string_view help;                                 // for --help, after the option
  void (*store)(BridgeSpec& spec, std::uint32_t value);  // not for Record
};

std::span<const BridgeProperty> BridgePropertyTable();
// The property called `name` that may be given in `place`; nullptr when there is none.
const BridgeProperty* FindProperty(std::string_view name, PropertyPlace place);
const BridgeProperty* FindPropertyByJsonKey(std::string_view key);

// Sets the property from a text (options and control commands). False and `error`
// ("bad value for NAME: TEXT (RANGE)") when the text is not one of its values.
bool ApplyText(const BridgeProperty& p, std::string_view text, BridgeSpec& spec,
               std::string& error);
// Sets the property from a scenario value: a number as a JSON number or "0x..." string, a level
// as true/false or 0/1, a record as a string of hex.
bool ApplyJson(const BridgeProperty& p, const nlohmann::json& value, BridgeSpec& spec,
               std::string& error);

// The help lines of the properties given in `place`, "  --NAME VALUE   help" (with `dashes`) or
// "NAME VALUE   help", `indent` wide before the help.
std::string PropertyHelp(PropertyPlace place, bool dashes, std::size_t indent);

}  // namespace kl80x::emulator
