// SPDX-License-Identifier: MIT
#include "properties.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "kl80x/config/record_hex.h"
#include "kl80x/log/format.h"
#include "values.h"

namespace kl80x::emulator {
namespace {

using Kind = BridgeProperty::Kind;
// The bits are ORed to 1+2+4+8 = 15; the lookups and the help test them with a bitwise AND, so a
// new place needs a free bit of its own.
constexpr unsigned kEverywhere = kOnCommandLine | kInPlug | kInScenario | kInSet;
// The table keeps spans into this array and the next one, so both must live as long as the table
// does.
constexpr std::uint32_t kVariants[] = {800, 801};
constexpr std::uint32_t kBcdUsbValues[] = {0x0200, 0x0210, 0x0300, 0x0320};

// The order of the entries is the order of the help lines. Entries are filled by position, so a
// new field in BridgeProperty shifts what each value means here.
constexpr BridgeProperty kTable[] = {
    {"variant", "variant", Kind::Decimal, kEverywhere, false, 800, 801, kVariants, "800|801",
     "chip variant, as the register word and the default idProduct show it\n(default 801)",
     [](BridgeSpec& s, std::uint32_t v) { s.properties.variant = v; }},
    {"firmware",
     "firmware",
     Kind::Hex,
     kEverywhere,
     false,
     0,
     0xFFFFFFFFu,
     {},
     "HEX",
     "firmware version word (default 0x0103)",
     [](BridgeSpec& s, std::uint32_t v) { s.properties.firmwareVersion = v; }},
    {"driver-version",
     "driverVersion",
     Kind::Hex,
     kEverywhere,
     false,
     0,
     0xFFFFFFFFu,
     {},
     "HEX",
     "driver version word (default 0x00010005)",
     [](BridgeSpec& s, std::uint32_t v) { s.properties.driverVersion = v; }},
    {"bcdusb", "bcdUSB", Kind::Hex, kEverywhere, false, 0, 0xFFFF, kBcdUsbValues, "HEX",
     "bcdUSB of the device descriptor: 0x0200, 0x0210 (USB 2), 0x0300,\n"
     "0x0320 (SuperSpeed; default)",
     [](BridgeSpec& s, std::uint32_t v) { s.properties.bcdUSB = static_cast<std::uint16_t>(v); }},
    {"gpio-strapped",
     "gpioStrapped",
     Kind::Level,
     kEverywhere,
     true,
     0,
     1,
     {},
     "0|1",
     "GPIO0/GPIO1 are wired as configuration input",
     [](BridgeSpec& s, std::uint32_t v) { s.properties.gpioStrapped = v != 0; }},
    {"gpio0",
     "gpio0",
     Kind::Level,
     kEverywhere,
     false,
     0,
     1,
     {},
     "0|1",
     "level of GPIO0 (default 0)",
     [](BridgeSpec& s, std::uint32_t v) { s.properties.gpio0 = v != 0; }},
    {"gpio1",
     "gpio1",
     Kind::Level,
     kEverywhere,
     false,
     0,
     1,
     {},
     "0|1",
     "level of GPIO1 (default 0)",
     [](BridgeSpec& s, std::uint32_t v) { s.properties.gpio1 = v != 0; }},
    {"instance",
     "instance",
     Kind::Decimal,
     kInPlug | kInScenario,
     false,
     1,
     kMaxInstance,
     {},
     "N",
     "device-instance number, 1 to 999999999 (default 1001 + slot)",
     [](BridgeSpec& s, std::uint32_t v) { s.instance = v; }},
    {"held",
     "held",
     Kind::Level,
     kInScenario,
     false,
     0,
     1,
     {},
     "0|1",
     "another process has the bridge open from the start",
     [](BridgeSpec& s, std::uint32_t v) { s.held = v != 0; }},
    {"record",
     "record",
     Kind::Record,
     kInScenario | kInSet,
     false,
     0,
     0,
     {},
     "HEX",
     "the stored record: 304 hex digits, written with a good checksum",
     nullptr},
};

std::string RangeText(const BridgeProperty& p) {
  switch (p.kind) {
    case Kind::Level:
      return "0 or 1";
    case Kind::Record:
      return "304 hex digits";
    case Kind::Decimal:
    case Kind::Hex:
      break;
  }
  // A list of allowed values wins over min and max: bcdusb reads "0x0200, 0x0210, 0x0300 or
  // 0x0320", not its wider range of 0 to 0xFFFF.
  if (!p.allowed.empty()) {
    std::string s;
    for (std::size_t i = 0; i < p.allowed.size(); ++i) {
      if (i > 0) s += i + 1 == p.allowed.size() ? " or " : ", ";
      s += p.kind == Kind::Hex ? Format("0x%04X", p.allowed[i]) : Format("%u", p.allowed[i]);
    }
    return s;
  }
  return p.kind == Kind::Hex ? Format("0x%X to 0x%X", p.min, p.max)
                             : Format("%u to %u", p.min, p.max);
}

// Checks a number against the property's range and stores it.
bool StoreNumber(const BridgeProperty& p, std::uint32_t v, BridgeSpec& spec) {
  // The parsers are handed the upper bound alone, so min is enforced here. For instance this
  // matters: 0 must be refused, because in BridgeSpec it stands for the default of 1001 + slot.
  if (v < p.min || v > p.max) return false;
  // 0x0201 lies within bcdusb's min and max but is not in its list, so it is refused here.
  if (!p.allowed.empty() && std::find(p.allowed.begin(), p.allowed.end(), v) == p.allowed.end())
    return false;
  // store is null for a Record; both Apply functions return before this point for that kind.
  p.store(spec, v);
  return true;
}

// The result is false in every case, so that a caller can set the error and fail in one return
// statement.
bool Refuse(const BridgeProperty& p, std::string_view shown, std::string& error) {
  error = Format("bad value for %s: %s (%s)", p.name, shown, RangeText(p));
  return false;
}

}  // namespace

std::span<const BridgeProperty> BridgePropertyTable() {
  return kTable;
}

// The name alone is not enough: "held" is found for kInScenario, but gives nullptr for kInSet.
const BridgeProperty* FindProperty(std::string_view name, PropertyPlace place) {
  for (const BridgeProperty& p : kTable) {
    if (p.name == name && (p.places & place) != 0) return &p;
  }
  return nullptr;
}

const BridgeProperty* FindPropertyByJsonKey(std::string_view key) {
  for (const BridgeProperty& p : kTable) {
    if (p.jsonKey == key && (p.places & kInScenario) != 0) return &p;
  }
  return nullptr;
}

// The spec changes only once the value has passed its checks, so a refused text leaves the earlier
// value in place.
bool ApplyText(const BridgeProperty& p, std::string_view text, BridgeSpec& spec,
               std::string& error) {
  std::uint32_t v = 0;
  bool ok = false;
  switch (p.kind) {
    case Kind::Decimal:
      ok = ParseDecimal(text, p.max, v);
      break;
    case Kind::Hex:
      ok = ParseHex(text, p.max, v);
      break;
    case Kind::Level: {
      bool level = false;
      ok = ParseLevel(text, level);
      v = level ? 1 : 0;
      break;
    }
    case Kind::Record: {
      // A record bypasses StoreNumber and goes straight into the spec. The refusal shows a fixed
      // phrase in place of the text, which may be hundreds of digits long.
      const std::optional<ChipConfigurationBytes> record = kl80x::ParseRecordHex(text);
      if (!record) return Refuse(p, "not a record", error);
      spec.record = *record;
      return true;
    }
  }
  if (!ok || !StoreNumber(p, v, spec)) return Refuse(p, text, error);
  return true;
}

bool ApplyJson(const BridgeProperty& p, const nlohmann::json& value, BridgeSpec& spec,
               std::string& error) {
  // Errors quote the value as JSON, so a refused string appears with its quotation marks.
  const std::string shown = value.dump();
  std::uint32_t v = 0;
  bool ok = false;
  if (p.kind == Kind::Record) {
    if (!value.is_string()) return Refuse(p, shown, error);
    return ApplyText(p, value.get_ref<const std::string&>(), spec, error);
  }
  // A boolean for any other kind matches no branch and is refused. A level given as a number takes
  // the next branch, where its max of 1 rules out 2.
  if (p.kind == Kind::Level && value.is_boolean()) {
    v = value.get<bool>() ? 1 : 0;
    ok = true;
  } else if (value.is_number_unsigned()) {
    // Compared in 64 bits before narrowing: 4294968097 would otherwise wrap to 801 and pass as a
    // variant. Parsed negative numbers and fractions are not unsigned, so they never get here.
    const auto n = value.get<std::uint64_t>();
    ok = n <= p.max;
    v = static_cast<std::uint32_t>(ok ? n : 0);
  } else if (value.is_string() && p.kind != Kind::Level) {
    // Strings are for hex numbers, and say so.
    const auto& s = value.get_ref<const std::string&>();
    // Without the prefix, "0300" could be meant as decimal or hex, so it is refused. The size test
    // comes first and keeps the two index reads in bounds.
    ok = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && ParseHex(s, p.max, v);
  }
  if (!ok || !StoreNumber(p, v, spec)) return Refuse(p, shown, error);
  return true;
}

std::string PropertyHelp(PropertyPlace place, bool dashes, std::size_t indent) {
  std::string s;
  for (const BridgeProperty& p : kTable) {
    if ((p.places & place) == 0) continue;
    std::string head = Format("  %s%s", dashes ? "--" : "", p.name);
    // With dashes a flag stands alone, as in "--gpio-strapped"; without them it still needs its
    // value, "gpio-strapped 0|1".
    if (!(dashes && p.flag)) head += Format(" %s", p.valueName);
    // Pads to the help column but leaves at least one space: with an indent of 20, the 22
    // characters of "  --driver-version HEX" grow to 23, and that help starts late.
    head.resize(std::max(head.size() + 1, indent), ' ');
    s += head;
    std::string_view help = p.help;
    for (;;) {
      const std::size_t nl = help.find('\n');
      // On the last line nl is npos, and substr then takes all that is left.
      s.append(help.substr(0, nl));
      s += '\n';
      if (nl == std::string_view::npos) break;
      help.remove_prefix(nl + 1);
      // Continuation lines have no head, so they are padded by the full indent to line up under
      // the first.
      s.append(indent, ' ');
    }
  }
  return s;
}

}  // namespace kl80x::emulator
