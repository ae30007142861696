#include "kl80x/cli/config_json.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <nlohmann/json.hpp>

#include "kl80x/log/format.h"

namespace kl80x::cli {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kHexDigits = 2 * kChipConfigurationSize;

// ---- small value helpers ----------------------------------------------------------------------

std::string HexText(std::uint32_t value, int digits) {
  if (digits <= 2) return Format("0x%02X", value);
  if (digits <= 4) return Format("0x%04X", value);
  return Format("0x%08X", value);
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string ListText(std::size_t first, std::size_t index) {
  return ToUtf8(g_comboItemTexts[first + index]);
}

struct ListKind {
  std::size_t first;
  std::size_t count;
};
constexpr ListKind kDriveStrength{kDriveStrengthFirst, kDriveStrengthCount};
constexpr ListKind kPinPair{kPinPairFirst, kPinPairCount};
constexpr ListKind kChannels{kChannelConfigFirst, kChannelConfigCount};
constexpr ListKind kModes{kFifoModeFirst, kFifoModeCount};
constexpr ListKind kClocks{kFifoClockFirst, kFifoClockCount};

// A code byte as its list text; a code the list lacks stays a number, so it round-trips.
Json CodeJson(const ListKind& list, std::uint8_t code) {
  if (code < list.count) return ListText(list.first, code);
  return code;
}

std::string ListChoices(const ListKind& list) {
  std::string s;
  for (std::size_t i = 0; i < list.count; ++i) {
    if (i != 0) s += ", ";
    s += "\"" + ListText(list.first, i) + "\"";
  }
  return s;
}

std::string JsonTypeName(const Json& v) {
  return v.type_name();
}

// ---- the string descriptors -------------------------------------------------------------------

bool IsWellFormedUtf16(std::u16string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

bool TextFits(std::u16string_view text, std::size_t limit) {
  return !text.empty() && text.size() <= limit &&
         std::find(text.begin(), text.end(), u'\0') == text.end() && IsWellFormedUtf16(text);
}

// True when the three texts, rebuilt, give back the whole area byte for byte: then the file
// carries the texts alone.
bool TextsCarryArea(const ChipConfiguration& record, DescriptorTexts& texts) {
  texts = ReadStringDescriptors(record);
  if (!TextFits(texts.manufacturer, kManufacturerMaxUnits) ||
      !TextFits(texts.description, kDescriptionMaxUnits) ||
      !TextFits(texts.serialNumber, kSerialNumberMaxUnits))
    return false;
  ChipConfiguration rebuilt;
  if (!BuildStringDescriptors(rebuilt, texts.manufacturer, texts.description, texts.serialNumber))
    return false;
  return rebuilt.StringDescriptors == record.StringDescriptors;
}

std::string AreaHex(const ChipConfiguration& record) {
  std::string s;
  for (std::uint8_t b : record.StringDescriptors) s += Format("%02X", static_cast<unsigned>(b));
  return s;
}

// ---- encoding ---------------------------------------------------------------------------------

Json BoolArray(unsigned word, unsigned firstBit) {
  Json a = Json::array();
  for (unsigned i = 0; i < 4; ++i) a.push_back(((word >> (firstBit + i)) & 1u) != 0);
  return a;
}

Json ToJson(const ChipConfiguration& r) {
  Json j;
  j["format"] = kFormatTag;
  j["version"] = kFormatVersion;
  j["VendorID"] = HexText(r.VendorID, 4);
  j["ProductID"] = HexText(r.ProductID, 4);
  DescriptorTexts texts;
  if (TextsCarryArea(r, texts)) {
    j["Manufacturer"] = ToUtf8(texts.manufacturer);
    j["Product Description"] = ToUtf8(texts.description);
    j["Serial Number"] = ToUtf8(texts.serialNumber);
  } else {
    j["StringDescriptors"] = AreaHex(r);
  }
  j["PowerAttributes"] = {{"Self-powered", (r.PowerAttributes & 0x40) != 0},
                          {"Remote wakeup", (r.PowerAttributes & 0x20) != 0},
                          {"Other bits", HexText(r.PowerAttributes & 0x9Fu, 2)}};
  j["PowerConsumption"] = r.PowerConsumption;
  j["Reserved"] = HexText(r.Reserved, 2);
  j["FIFOClock"] = CodeJson(kClocks, r.FIFOClock);
  j["FIFOMode"] = CodeJson(kModes, r.FIFOMode);
  j["ChannelConfig"] = CodeJson(kChannels, r.ChannelConfig);
  const unsigned f = r.OptionalFeatureSupport;
  j["OptionalFeatureSupport"] = {{"BatteryChargingEnabled", (f & 1u) != 0},
                                 {"DisableCancelOnUnderrun", (f & 2u) != 0},
                                 {"NotificationEnabled", BoolArray(f, 2)},
                                 {"UnderrunDisabled", BoolArray(f, 6)},
                                 {"Other bits", HexText(f & 0xFC00u, 4)}};
  const unsigned p = r.BCGPIOPinConfig;
  j["BCGPIOPinConfig"] = {{"DCP", ListText(kPinPair.first, (p >> 6) & 3u)},
                          {"CDP", ListText(kPinPair.first, (p >> 4) & 3u)},
                          {"SDP", ListText(kPinPair.first, (p >> 2) & 3u)},
                          {"Default", ListText(kPinPair.first, p & 3u)}};
  j["FlashEEPROMDetection"] = HexText(r.FlashEEPROMDetection, 2);
  j["MSIOControl"] = {{"FIFO Data", ListText(kDriveStrength.first, r.MSIOControl & 3u)},
                      {"FIFO Clock", ListText(kDriveStrength.first, (r.MSIOControl >> 4) & 3u)},
                      {"Other bits", HexText(r.MSIOControl & ~0x33u, 8)}};
  j["GPIOControl"] = {{"GPIO0", ListText(kDriveStrength.first, (r.GPIOControl >> 8) & 3u)},
                      {"GPIO1", ListText(kDriveStrength.first, (r.GPIOControl >> 10) & 3u)},
                      {"Other bits", HexText(r.GPIOControl & ~0xF00u, 8)}};
  j["bInterval"] = r.bInterval;
  return j;
}

// ---- decoding ---------------------------------------------------------------------------------

// Reads one document onto a record; the first problem ends it.
class Decoder {
 public:
  Decoder(ChipConfiguration& record, CodecError& error) : r_(record), error_(error) {}

  bool Document(const Json& doc);

 private:
  bool Fail(std::string field, std::string message) {
    error_.field = std::move(field);
    error_.message = std::move(message);
    return false;
  }

  bool Hex(const Json& v, const std::string& field, std::uint32_t max, int digits,
           std::uint32_t& out);
  bool Unsigned(const Json& v, const std::string& field, std::uint32_t max, std::uint32_t& out);
  bool Bool(const Json& v, const std::string& field, bool& out);
  bool Code(const Json& v, const std::string& field, const ListKind& list, std::uint8_t& out);
  bool Text(const Json& v, const std::string& field, std::size_t limit, std::u16string& out);
  bool Object(const Json& v, const std::string& field,
              std::initializer_list<std::string_view> keys);
  void Bit(unsigned& word, unsigned bit, bool on) {
    word = on ? (word | 1u << bit) : (word & ~(1u << bit));
  }

  bool Descriptors(const Json& doc);
  bool PowerAttributes(const Json& v);
  bool Features(const Json& v);
  bool Pins(const Json& v);
  bool Strengths(const Json& v, const std::string& field, const char* first, unsigned firstShift,
                 const char* second, unsigned secondShift, std::uint32_t& word);

  ChipConfiguration& r_;
  CodecError& error_;
};

bool Decoder::Hex(const Json& v, const std::string& field, std::uint32_t max, int digits,
                  std::uint32_t& out) {
  const std::string example = HexText(0, digits);
  if (!v.is_string())
    return Fail(field, "expected a text such as \"" + example + "\", found " + JsonTypeName(v));
  const std::string& s = v.get_ref<const std::string&>();
  if (s.size() < 3 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X'))
    return Fail(field, "\"" + s + "\" is not a hexadecimal text such as \"" + example + "\"");
  std::uint64_t value = 0;
  for (std::size_t i = 2; i < s.size(); ++i) {
    const int d = HexDigitValue(s[i]);
    if (d < 0)
      return Fail(field, "\"" + s + "\" is not a hexadecimal text such as \"" + example + "\"");
    value = value * 16 + static_cast<unsigned>(d);
    if (value > max)
      return Fail(field, "\"" + s + "\" is out of range (at most " + HexText(max, digits) + ")");
  }
  out = static_cast<std::uint32_t>(value);
  return true;
}

bool Decoder::Unsigned(const Json& v, const std::string& field, std::uint32_t max,
                       std::uint32_t& out) {
  if (!v.is_number_integer())
    return Fail(field, "expected a whole number, found " + JsonTypeName(v));
  if (v.is_number_unsigned()) {
    const std::uint64_t u = v.get<std::uint64_t>();
    if (u <= max) {
      out = static_cast<std::uint32_t>(u);
      return true;
    }
  }
  return Fail(field, v.dump() + " is out of range (0 to " + std::to_string(max) + ")");
}

bool Decoder::Bool(const Json& v, const std::string& field, bool& out) {
  if (!v.is_boolean()) return Fail(field, "expected true or false, found " + JsonTypeName(v));
  out = v.get<bool>();
  return true;
}

bool Decoder::Code(const Json& v, const std::string& field, const ListKind& list,
                   std::uint8_t& out) {
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    for (std::size_t i = 0; i < list.count; ++i) {
      if (s == ListText(list.first, i)) {
        out = static_cast<std::uint8_t>(i);
        return true;
      }
    }
    return Fail(field, "\"" + s + "\" is not one of " + ListChoices(list));
  }
  if (v.is_number_integer()) {
    std::uint32_t code = 0;
    if (!Unsigned(v, field, 255, code)) return false;
    out = static_cast<std::uint8_t>(code);
    return true;
  }
  return Fail(field, "expected one of " + ListChoices(list) + ", found " + JsonTypeName(v));
}

bool Decoder::Text(const Json& v, const std::string& field, std::size_t limit,
                   std::u16string& out) {
  if (!v.is_string()) return Fail(field, "expected a text, found " + JsonTypeName(v));
  out = ToUtf16(v.get_ref<const std::string&>());
  if (std::find(out.begin(), out.end(), u'\0') != out.end())
    return Fail(field, "contains a NUL character, which a string descriptor cannot carry");
  if (out.empty() || out.size() > limit)
    return Fail(field, Format("has %d characters; it takes 1 to %d (UTF-16 units)",
                              static_cast<int>(out.size()), static_cast<int>(limit)));
  return true;
}

bool Decoder::Object(const Json& v, const std::string& field,
                     std::initializer_list<std::string_view> keys) {
  if (!v.is_object()) return Fail(field, "expected an object, found " + JsonTypeName(v));
  for (const auto& [key, value] : v.items()) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end())
      return Fail(field + "." + key, "unknown key");
  }
  return true;
}

bool Decoder::Descriptors(const Json& doc) {
  const bool raw = doc.contains("StringDescriptors");
  const bool anyText = doc.contains("Manufacturer") || doc.contains("Product Description") ||
                       doc.contains("Serial Number");
  if (raw && anyText)
    return Fail("StringDescriptors",
                "give either StringDescriptors or the texts (Manufacturer, Product Description, "
                "Serial Number), not both");
  if (raw) {
    const Json& v = doc["StringDescriptors"];
    if (!v.is_string()) return Fail("StringDescriptors", "expected 256 hex digits");
    const std::string& s = v.get_ref<const std::string&>();
    if (s.size() != 2 * kStringDescriptorsSize)
      return Fail("StringDescriptors", Format("expected 256 hex digits, found %d characters",
                                              static_cast<int>(s.size())));
    for (std::size_t i = 0; i < kStringDescriptorsSize; ++i) {
      const int hi = HexDigitValue(s[2 * i]), lo = HexDigitValue(s[2 * i + 1]);
      if (hi < 0 || lo < 0) return Fail("StringDescriptors", "expected 256 hex digits");
      r_.StringDescriptors[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return true;
  }
  if (!anyText) return true;

  // The texts the file leaves out come from the base record.
  DescriptorTexts texts = ReadStringDescriptors(r_);
  texts.manufacturer = std::u16string(TextUpToFirstZero(texts.manufacturer));
  texts.description = std::u16string(TextUpToFirstZero(texts.description));
  texts.serialNumber = std::u16string(TextUpToFirstZero(texts.serialNumber));
  if (doc.contains("Manufacturer") &&
      !Text(doc["Manufacturer"], "Manufacturer", kManufacturerMaxUnits, texts.manufacturer))
    return false;
  if (doc.contains("Product Description") &&
      !Text(doc["Product Description"], "Product Description", kDescriptionMaxUnits,
            texts.description))
    return false;
  if (doc.contains("Serial Number") &&
      !Text(doc["Serial Number"], "Serial Number", kSerialNumberMaxUnits, texts.serialNumber))
    return false;
  if (!BuildStringDescriptors(r_, texts.manufacturer, texts.description, texts.serialNumber))
    return Fail("StringDescriptors",
                "the base record's texts do not fit their limits; give all three texts");
  return true;
}

bool Decoder::PowerAttributes(const Json& v) {
  const std::string f = "PowerAttributes";
  if (!Object(v, f, {"Self-powered", "Remote wakeup", "Other bits"})) return false;
  unsigned word = r_.PowerAttributes;
  bool on = false;
  if (v.contains("Self-powered")) {
    if (!Bool(v["Self-powered"], f + ".Self-powered", on)) return false;
    Bit(word, 6, on);
  }
  if (v.contains("Remote wakeup")) {
    if (!Bool(v["Remote wakeup"], f + ".Remote wakeup", on)) return false;
    Bit(word, 5, on);
  }
  if (v.contains("Other bits")) {
    std::uint32_t other = 0;
    if (!Hex(v["Other bits"], f + ".Other bits", 0xFF, 2, other)) return false;
    if ((other & 0x60u) != 0)
      return Fail(f + ".Other bits", "bits 6 and 5 are Self-powered and Remote wakeup");
    word = (word & 0x60u) | other;
  }
  r_.PowerAttributes = static_cast<std::uint8_t>(word);
  return true;
}

bool Decoder::Features(const Json& v) {
  const std::string f = "OptionalFeatureSupport";
  if (!Object(v, f,
              {"BatteryChargingEnabled", "DisableCancelOnUnderrun", "NotificationEnabled",
               "UnderrunDisabled", "Other bits"}))
    return false;
  unsigned word = r_.OptionalFeatureSupport;
  bool on = false;
  if (v.contains("BatteryChargingEnabled")) {
    if (!Bool(v["BatteryChargingEnabled"], f + ".BatteryChargingEnabled", on)) return false;
    Bit(word, 0, on);
  }
  if (v.contains("DisableCancelOnUnderrun")) {
    if (!Bool(v["DisableCancelOnUnderrun"], f + ".DisableCancelOnUnderrun", on)) return false;
    Bit(word, 1, on);
  }
  for (const auto& [key, firstBit] :
       {std::pair<const char*, unsigned>{"NotificationEnabled", 2}, {"UnderrunDisabled", 6}}) {
    if (!v.contains(key)) continue;
    const Json& a = v[key];
    const std::string name = f + "." + key;
    if (!a.is_array() || a.size() != 4)
      return Fail(name, "expected four booleans, one per channel (CH1 to CH4)");
    for (unsigned i = 0; i < 4; ++i) {
      if (!Bool(a[i], name + "[" + std::to_string(i) + "]", on)) return false;
      Bit(word, firstBit + i, on);
    }
  }
  if (v.contains("Other bits")) {
    std::uint32_t other = 0;
    if (!Hex(v["Other bits"], f + ".Other bits", 0xFFFF, 4, other)) return false;
    if ((other & 0x03FFu) != 0)
      return Fail(f + ".Other bits", "bits 0 to 9 have names of their own");
    word = (word & 0x03FFu) | other;
  }
  r_.OptionalFeatureSupport = static_cast<std::uint16_t>(word);
  return true;
}

bool Decoder::Pins(const Json& v) {
  const std::string f = "BCGPIOPinConfig";
  if (!Object(v, f, {"DCP", "CDP", "SDP", "Default"})) return false;
  unsigned word = r_.BCGPIOPinConfig;
  for (const auto& [key, shift] :
       {std::pair<const char*, unsigned>{"DCP", 6}, {"CDP", 4}, {"SDP", 2}, {"Default", 0}}) {
    if (!v.contains(key)) continue;
    std::uint8_t pair = 0;
    const std::string name = f + "." + key;
    if (!v[key].is_string())
      return Fail(name,
                  "expected one of " + ListChoices(kPinPair) + ", found " + JsonTypeName(v[key]));
    if (!Code(v[key], name, kPinPair, pair)) return false;
    word = (word & ~(3u << shift)) | static_cast<unsigned>(pair) << shift;
  }
  r_.BCGPIOPinConfig = static_cast<std::uint8_t>(word);
  return true;
}

bool Decoder::Strengths(const Json& v, const std::string& f, const char* first, unsigned firstShift,
                        const char* second, unsigned secondShift, std::uint32_t& word) {
  if (!Object(v, f, {first, second, "Other bits"})) return false;
  const std::uint32_t named = 3u << firstShift | 3u << secondShift;
  for (const auto& [key, shift] :
       {std::pair<const char*, unsigned>{first, firstShift}, {second, secondShift}}) {
    if (!v.contains(key)) continue;
    std::uint8_t code = 0;
    const std::string name = f + "." + key;
    if (!v[key].is_string())
      return Fail(name, "expected one of " + ListChoices(kDriveStrength) + ", found " +
                            JsonTypeName(v[key]));
    if (!Code(v[key], name, kDriveStrength, code)) return false;
    word = (word & ~(3u << shift)) | static_cast<std::uint32_t>(code) << shift;
  }
  if (v.contains("Other bits")) {
    std::uint32_t other = 0;
    if (!Hex(v["Other bits"], f + ".Other bits", 0xFFFFFFFFu, 8, other)) return false;
    if ((other & named) != 0)
      return Fail(f + ".Other bits",
                  Format("bits %u-%u and %u-%u are %s and %s", firstShift + 1, firstShift,
                         secondShift + 1, secondShift, first, second));
    word = (word & named) | other;
  }
  return true;
}

bool Decoder::Document(const Json& doc) {
  if (!doc.is_object())
    return Fail("", "a configuration file is a JSON object, found " + JsonTypeName(doc));
  static constexpr std::string_view kKeys[] = {"format",
                                               "version",
                                               "VendorID",
                                               "ProductID",
                                               "Manufacturer",
                                               "Product Description",
                                               "Serial Number",
                                               "StringDescriptors",
                                               "PowerAttributes",
                                               "PowerConsumption",
                                               "Reserved",
                                               "FIFOClock",
                                               "FIFOMode",
                                               "ChannelConfig",
                                               "OptionalFeatureSupport",
                                               "BCGPIOPinConfig",
                                               "FlashEEPROMDetection",
                                               "MSIOControl",
                                               "GPIOControl",
                                               "bInterval"};
  for (const auto& [key, value] : doc.items()) {
    if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys))
      return Fail(key, "unknown key");
  }
  if (!doc.contains("format"))
    return Fail("format", "missing: a configuration file begins with \"format\": \"" +
                              std::string(kFormatTag) + "\"");
  if (doc["format"] != kFormatTag)
    return Fail("format", doc["format"].dump() + " is not \"" + std::string(kFormatTag) + "\"");
  if (!doc.contains("version")) return Fail("version", "missing");
  if (!doc["version"].is_number_integer() || doc["version"] != kFormatVersion)
    return Fail("version", doc["version"].dump() + " is not a version this program reads (" +
                               std::to_string(kFormatVersion) + ")");

  std::uint32_t u = 0;
  if (doc.contains("VendorID")) {
    if (!Hex(doc["VendorID"], "VendorID", 0xFFFF, 4, u)) return false;
    r_.VendorID = static_cast<std::uint16_t>(u);
  }
  if (doc.contains("ProductID")) {
    if (!Hex(doc["ProductID"], "ProductID", 0xFFFF, 4, u)) return false;
    r_.ProductID = static_cast<std::uint16_t>(u);
  }
  if (!Descriptors(doc)) return false;
  if (doc.contains("PowerAttributes") && !PowerAttributes(doc["PowerAttributes"])) return false;
  if (doc.contains("PowerConsumption")) {
    if (!Unsigned(doc["PowerConsumption"], "PowerConsumption", 0xFFFF, u)) return false;
    r_.PowerConsumption = static_cast<std::uint16_t>(u);
  }
  if (doc.contains("Reserved")) {
    if (!Hex(doc["Reserved"], "Reserved", 0xFF, 2, u)) return false;
    r_.Reserved = static_cast<std::uint8_t>(u);
  }
  if (doc.contains("FIFOClock") && !Code(doc["FIFOClock"], "FIFOClock", kClocks, r_.FIFOClock))
    return false;
  if (doc.contains("FIFOMode") && !Code(doc["FIFOMode"], "FIFOMode", kModes, r_.FIFOMode))
    return false;
  if (doc.contains("ChannelConfig") &&
      !Code(doc["ChannelConfig"], "ChannelConfig", kChannels, r_.ChannelConfig))
    return false;
  if (doc.contains("OptionalFeatureSupport") && !Features(doc["OptionalFeatureSupport"]))
    return false;
  if (doc.contains("BCGPIOPinConfig") && !Pins(doc["BCGPIOPinConfig"])) return false;
  if (doc.contains("FlashEEPROMDetection")) {
    if (!Hex(doc["FlashEEPROMDetection"], "FlashEEPROMDetection", 0xFF, 2, u)) return false;
    r_.FlashEEPROMDetection = static_cast<std::uint8_t>(u);
  }
  if (doc.contains("MSIOControl") && !Strengths(doc["MSIOControl"], "MSIOControl", "FIFO Data", 0,
                                                "FIFO Clock", 4, r_.MSIOControl))
    return false;
  if (doc.contains("GPIOControl") &&
      !Strengths(doc["GPIOControl"], "GPIOControl", "GPIO0", 8, "GPIO1", 10, r_.GPIOControl))
    return false;
  if (doc.contains("bInterval")) {
    if (!Unsigned(doc["bInterval"], "bInterval", 0xFF, u)) return false;
    r_.bInterval = static_cast<std::uint8_t>(u);
  }
  return true;
}

// 1-based line and column of the byte at `offset` (0-based).
void LineAndColumn(std::string_view text, std::size_t offset, int& line, int& column) {
  offset = std::min(offset, text.size());
  line = 1;
  std::size_t lineStart = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      lineStart = i + 1;
    }
  }
  column = static_cast<int>(offset - lineStart) + 1;
}

// How an override's value text becomes the JSON value its field takes.
enum class ValueKind { Text, Number, Code, Boolean, Flags };

std::optional<ValueKind> KindOf(std::string_view field) {
  static const std::pair<std::string_view, ValueKind> kKinds[] = {
      {"VendorID", ValueKind::Text},
      {"ProductID", ValueKind::Text},
      {"Manufacturer", ValueKind::Text},
      {"Product Description", ValueKind::Text},
      {"Serial Number", ValueKind::Text},
      {"StringDescriptors", ValueKind::Text},
      {"PowerAttributes.Self-powered", ValueKind::Boolean},
      {"PowerAttributes.Remote wakeup", ValueKind::Boolean},
      {"PowerAttributes.Other bits", ValueKind::Text},
      {"PowerConsumption", ValueKind::Number},
      {"Reserved", ValueKind::Text},
      {"FIFOClock", ValueKind::Code},
      {"FIFOMode", ValueKind::Code},
      {"ChannelConfig", ValueKind::Code},
      {"OptionalFeatureSupport.BatteryChargingEnabled", ValueKind::Boolean},
      {"OptionalFeatureSupport.DisableCancelOnUnderrun", ValueKind::Boolean},
      {"OptionalFeatureSupport.NotificationEnabled", ValueKind::Flags},
      {"OptionalFeatureSupport.UnderrunDisabled", ValueKind::Flags},
      {"OptionalFeatureSupport.Other bits", ValueKind::Text},
      {"BCGPIOPinConfig.DCP", ValueKind::Text},
      {"BCGPIOPinConfig.CDP", ValueKind::Text},
      {"BCGPIOPinConfig.SDP", ValueKind::Text},
      {"BCGPIOPinConfig.Default", ValueKind::Text},
      {"FlashEEPROMDetection", ValueKind::Text},
      {"MSIOControl.FIFO Data", ValueKind::Text},
      {"MSIOControl.FIFO Clock", ValueKind::Text},
      {"MSIOControl.Other bits", ValueKind::Text},
      {"GPIOControl.GPIO0", ValueKind::Text},
      {"GPIOControl.GPIO1", ValueKind::Text},
      {"GPIOControl.Other bits", ValueKind::Text},
      {"bInterval", ValueKind::Number},
  };
  for (const auto& [name, kind] : kKinds) {
    if (name == field) return kind;
  }
  return std::nullopt;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The value text as its field's JSON value; a text that does not fit stays a text, so that the
// decoder names the field and what it expected.
Json OverrideValue(ValueKind kind, const std::string& value) {
  switch (kind) {
    case ValueKind::Number:
    case ValueKind::Code:
      if (AllDigits(value) && value.size() <= 9) return std::stoul(value);
      return value;
    case ValueKind::Boolean:
      if (value == "true" || value == "1" || value == "yes" || value == "on") return true;
      if (value == "false" || value == "0" || value == "no" || value == "off") return false;
      return value;
    case ValueKind::Flags: {
      Json parsed = Json::parse(value, nullptr, false);
      if (!parsed.is_discarded()) return parsed;
      return value;
    }
    case ValueKind::Text:
      break;
  }
  return value;
}

}  // namespace

std::string CodecError::Text() const {
  if (field.empty() && line > 0) return Format("line %d, column %d: %s", line, column, message);
  if (field.empty()) return message;
  return field + ": " + message;
}

std::string EncodeJson(const ChipConfiguration& record) {
  return ToJson(record).dump(2) + "\n";
}

std::optional<ChipConfiguration> DecodeJson(std::string_view text, const ChipConfiguration& base,
                                            CodecError& error) {
  error = CodecError{};
  Json doc;
  try {
    doc = Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    // e.byte counts from 1 and names the byte where the parser stopped.
    LineAndColumn(text, e.byte > 0 ? e.byte - 1 : 0, error.line, error.column);
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..."
    const std::size_t colon = what.find(": ");
    error.message = colon == std::string::npos ? what : what.substr(colon + 2);
    return std::nullopt;
  } catch (const Json::out_of_range& e) {
    // A number too large for any type ("1e999"): refused like a syntax error, at the number.
    // "[json.exception.out_of_range.406] number overflow parsing '1e999'"
    std::string what = e.what();
    const std::size_t bracket = what.find("] ");
    error.message = bracket == std::string::npos ? what : what.substr(bracket + 2);
    const std::size_t open = what.find('\'');
    const std::size_t close = what.rfind('\'');
    const std::size_t at =
        open != std::string::npos && close > open
            ? text.find(std::string_view(what).substr(open + 1, close - open - 1))
            : std::string_view::npos;
    LineAndColumn(text, at == std::string_view::npos ? 0 : at, error.line, error.column);
    return std::nullopt;
  }
  ChipConfiguration record = base;
  Decoder decoder(record, error);
  if (!decoder.Document(doc)) return std::nullopt;
  return record;
}

std::optional<Override> ParseOverride(std::string_view assignment, CodecError& error) {
  const std::size_t eq = assignment.find('=');
  if (eq == std::string_view::npos || eq == 0) {
    error = CodecError{std::string(assignment), "expected FIELD=VALUE"};
    return std::nullopt;
  }
  Override o{std::string(assignment.substr(0, eq)), std::string(assignment.substr(eq + 1))};
  if (!KindOf(o.field)) {
    error = CodecError{o.field, "unknown field"};
    return std::nullopt;
  }
  return o;
}

bool ApplyOverrides(ChipConfiguration& record, const std::vector<Override>& overrides,
                    CodecError& error) {
  for (const Override& o : overrides) {
    const std::optional<ValueKind> kind = KindOf(o.field);
    if (!kind) {
      error = CodecError{o.field, "unknown field"};
      return false;
    }
    Json doc;
    doc["format"] = kFormatTag;
    doc["version"] = kFormatVersion;
    const Json value = OverrideValue(*kind, o.value);
    const std::size_t dot = o.field.find('.');
    if (dot == std::string::npos) {
      doc[o.field] = value;
    } else {
      doc[o.field.substr(0, dot)][o.field.substr(dot + 1)] = value;
    }
    ChipConfiguration changed = record;
    Decoder decoder(changed, error);
    if (!decoder.Document(doc)) return false;
    record = changed;
  }
  return true;
}

std::optional<ChipConfigurationBytes> ParseHex(std::string_view text) {
  ChipConfigurationBytes bytes{};
  std::size_t digits = 0;
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    const int d = HexDigitValue(c);
    if (d < 0 || digits >= kHexDigits) return std::nullopt;
    if (high < 0) {
      high = d;
    } else {
      bytes[digits / 2] = static_cast<std::uint8_t>(high * 16 + d);
      high = -1;
    }
    ++digits;
  }
  if (digits != kHexDigits) return std::nullopt;
  return bytes;
}

std::string EncodeHex(const ChipConfiguration& record) {
  std::string s;
  s.reserve(kHexDigits + 1);
  for (std::uint8_t b : Serialize(record)) s += Format("%02X", static_cast<unsigned>(b));
  s += '\n';
  return s;
}

std::optional<ChipConfiguration> DecodeConfiguration(std::string_view content,
                                                     const ChipConfiguration& base,
                                                     CodecError& error, FileFormat* detected) {
  error = CodecError{};
  if (const auto bytes = ParseHex(content)) {
    if (detected != nullptr) *detected = FileFormat::Hex;
    return Deserialize(*bytes);
  }
  const std::size_t start = content.find_first_not_of(" \t\r\n");
  const bool looksJson =
      start != std::string_view::npos && (content[start] == '{' || content[start] == '[');
  if (content.size() == kChipConfigurationSize) {
    CodecError jsonError;
    std::optional<ChipConfiguration> asJson;
    if (looksJson) asJson = DecodeJson(content, base, jsonError);
    if (asJson) {
      if (detected != nullptr) *detected = FileFormat::Json;
      return asJson;
    }
    ChipConfigurationBytes bytes{};
    std::memcpy(bytes.data(), content.data(), bytes.size());
    if (detected != nullptr) *detected = FileFormat::Binary;
    return Deserialize(bytes);
  }
  if (detected != nullptr) *detected = FileFormat::Json;
  if (!looksJson) {
    error.message = Format(
        "not a configuration: expected a JSON object, 304 hex digits or 152 bytes, found "
        "%d bytes",
        static_cast<int>(content.size()));
    if (start != std::string_view::npos) LineAndColumn(content, start, error.line, error.column);
    return std::nullopt;
  }
  return DecodeJson(content, base, error);
}

std::vector<std::pair<std::string, std::string>> Fields(const ChipConfiguration& record) {
  std::vector<std::pair<std::string, std::string>> out;
  Json j = ToJson(record);
  if (j.contains("StringDescriptors")) {
    // The texts as the report shows them, then the area that they cannot carry.
    const DescriptorTexts t = ReadStringDescriptors(record);
    Json texts;
    texts["Manufacturer"] = ToUtf8(TextUpToFirstZero(t.manufacturer));
    texts["Product Description"] = ToUtf8(TextUpToFirstZero(t.description));
    texts["Serial Number"] = ToUtf8(TextUpToFirstZero(t.serialNumber));
    for (const auto& [k, v] : texts.items()) out.emplace_back(k, v.dump());
  }
  for (const auto& [key, value] : j.items()) {
    if (key == "format" || key == "version") continue;
    if (value.is_object()) {
      for (const auto& [sub, leaf] : value.items()) out.emplace_back(key + "." + sub, leaf.dump());
    } else {
      out.emplace_back(key, value.dump());
    }
  }
  // File order puts the texts before PowerAttributes; keep them together with the area.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    const auto rank = [](const std::string& k) {
      if (k == "VendorID") return 0;
      if (k == "ProductID") return 1;
      if (k == "Manufacturer" || k == "Product Description" || k == "Serial Number") return 2;
      if (k == "StringDescriptors") return 3;
      return 4;
    };
    return rank(a.first) < rank(b.first);
  });
  return out;
}

std::vector<FieldDifference> Differences(const ChipConfiguration& a, const ChipConfiguration& b,
                                         bool skipStatus) {
  auto fa = Fields(a), fb = Fields(b);
  const bool rawA = std::any_of(fa.begin(), fa.end(),
                                [](const auto& f) { return f.first == "StringDescriptors"; });
  const bool rawB = std::any_of(fb.begin(), fb.end(),
                                [](const auto& f) { return f.first == "StringDescriptors"; });
  std::vector<FieldDifference> out;
  const auto valueOf = [](const std::vector<std::pair<std::string, std::string>>& fields,
                          const std::string& key) -> std::string {
    for (const auto& [k, v] : fields) {
      if (k == key) return v;
    }
    return {};
  };
  for (const auto& [key, va] : fa) {
    if (key == "StringDescriptors") continue;
    if (skipStatus && key == "FlashEEPROMDetection") continue;
    const std::string vb = valueOf(fb, key);
    if (va != vb) out.push_back({key, va, vb});
  }
  // The raw area only where it differs beyond what the texts show.
  if ((rawA || rawB) && a.StringDescriptors != b.StringDescriptors) {
    const bool textsDiffer = std::any_of(out.begin(), out.end(), [](const FieldDifference& d) {
      return d.field == "Manufacturer" || d.field == "Product Description" ||
             d.field == "Serial Number";
    });
    if (!textsDiffer) {
      out.push_back({"StringDescriptors", "\"" + AreaHex(a) + "\"", "\"" + AreaHex(b) + "\""});
    }
  }
  return out;
}

}  // namespace kl80x::cli
