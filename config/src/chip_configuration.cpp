// SPDX-License-Identifier: MIT
#include "kl80x/config/chip_configuration.h"

#include <concepts>
#include <type_traits>

#include "kl80x/bytes/little_endian.h"
#include "kl80x/config/identity.h"

namespace kl80x {

namespace {

// Converts a configuration record between its struct form and its fixed wire bytes, and builds,
// reads and checks the string-descriptor area inside it. One list of numeric fields drives both
// directions of the conversion, while the descriptor area is copied byte for byte. Manufacturer,
// description and serial number lie back to back in that area, so a descriptor's length byte
// decides where the next one starts. The reader puts up with malformed lengths and the checker
// refuses them, so code that needs a well-formed area must ask CheckForSetting.
constexpr std::uint8_t kStringDescriptorType = 3;

// The record's fields, little-endian at their fixed offsets.
template <std::unsigned_integral T>
void Put(ChipConfigurationBytes& out, std::size_t offset, T value) {
  le::Store(out.data() + offset, value);
}

template <std::unsigned_integral T>
T Get(std::span<const std::uint8_t, kChipConfigurationSize> in, std::size_t offset) {
  return le::Load<T>(in.data() + offset);
}

// Every numeric field with its offset: the one list that Serialize and Deserialize walk.
template <class Visit>
void ForEachNumericField(Visit visit) {
  // The visitor gets a member pointer, not a value, so one list serves both a const record being
  // read and a new one being filled. The member's type also sets how many bytes move. A field left
  // out here would go out as zero bytes and keep its initial value when read back.
  visit(offsets::VendorID, &ChipConfiguration::VendorID);
  visit(offsets::ProductID, &ChipConfiguration::ProductID);
  visit(offsets::bInterval, &ChipConfiguration::bInterval);
  visit(offsets::PowerAttributes, &ChipConfiguration::PowerAttributes);
  visit(offsets::PowerConsumption, &ChipConfiguration::PowerConsumption);
  visit(offsets::Reserved, &ChipConfiguration::Reserved);
  visit(offsets::FIFOClock, &ChipConfiguration::FIFOClock);
  visit(offsets::FIFOMode, &ChipConfiguration::FIFOMode);
  visit(offsets::ChannelConfig, &ChipConfiguration::ChannelConfig);
  visit(offsets::OptionalFeatureSupport, &ChipConfiguration::OptionalFeatureSupport);
  visit(offsets::BCGPIOPinConfig, &ChipConfiguration::BCGPIOPinConfig);
  visit(offsets::FlashEEPROMDetection, &ChipConfiguration::FlashEEPROMDetection);
  visit(offsets::MSIOControl, &ChipConfiguration::MSIOControl);
  visit(offsets::GPIOControl, &ChipConfiguration::GPIOControl);
}

using Area = std::array<std::uint8_t, kStringDescriptorsSize>;

// Needs index + 1 to lie inside the area; the callers' loop bounds see to that.
char16_t UnitAt(const Area& area, std::size_t index) {
  return static_cast<char16_t>(le::GetU16(&area[index]));
}

// Checks one descriptor at `pos` of the area and moves `pos` past it. The length is checked
// before any unit is read, so a hostile length never leads outside the area.
template <class UnitRule>
bool CheckDescriptor(const Area& area, std::size_t& pos, std::size_t maxLength, UnitRule unitOk) {
  if (pos + 2 > area.size()) return false;
  const std::size_t length = area[pos];
  // The length counts its own two header bytes, so 4 means one unit and an empty text is refused.
  // An odd length would split a unit. For a 15-unit text the upper limit is 2 + 2 * 15 = 32.
  if (length < 4 || length > maxLength || length % 2 != 0) return false;
  if (pos + length > area.size()) return false;
  if (area[pos + 1] != kStringDescriptorType) return false;
  for (std::size_t i = pos + 2; i < pos + length; i += 2) {
    if (!unitOk(UnitAt(area, i))) return false;
  }
  // Moves on only after success, so the next call starts exactly at the following descriptor.
  pos += length;
  return true;
}

// Printable ASCII other than the comma; units beyond 0x00FF are not judged.
bool TextUnitOk(char16_t unit) {
  if (unit > 0x00FF) return true;
  // Control characters, zero included, and 0x7F to 0xFF fail here, so a text with an embedded zero
  // does not pass.
  return unit >= 0x20 && unit <= 0x7E && unit != u',';
}

// Stricter than TextUnitOk: units above 0x00FF are refused too.
bool SerialUnitOk(char16_t unit) {
  return (unit >= u'0' && unit <= u'9') || (unit >= u'A' && unit <= u'Z') ||
         (unit >= u'a' && unit <= u'z');
}

}  // namespace

void ZeroFill(ChipConfiguration& record) {
  record = ChipConfiguration{};
}

ChipConfigurationBytes Serialize(const ChipConfiguration& record) {
  ChipConfigurationBytes out{};
  ForEachNumericField([&](std::size_t offset, auto field) { Put(out, offset, record.*field); });
  for (std::size_t i = 0; i < kStringDescriptorsSize; ++i) {
    out[offsets::StringDescriptors + i] = record.StringDescriptors[i];
  }
  return out;
}

ChipConfiguration Deserialize(std::span<const std::uint8_t, kChipConfigurationSize> bytes) {
  ChipConfiguration r;
  ForEachNumericField([&](std::size_t offset, auto field) {
    // `r.*field` is an lvalue, so decltype yields a reference; stripping it leaves the integer
    // type that tells Get how many bytes to load.
    r.*field = Get<std::remove_cvref_t<decltype(r.*field)>>(bytes, offset);
  });
  for (std::size_t i = 0; i < kStringDescriptorsSize; ++i) {
    r.StringDescriptors[i] = bytes[offsets::StringDescriptors + i];
  }
  return r;
}

DescriptorTexts ReadStringDescriptors(const ChipConfiguration& record) {
  const Area& area = record.StringDescriptors;
  DescriptorTexts texts;
  std::u16string* const targets[] = {&texts.manufacturer, &texts.description, &texts.serialNumber};
  std::size_t pos = 0;  // at most 3 x 255 past the area's start: no overflow
  for (std::u16string* text : targets) {
    if (pos >= area.size()) break;  // walked past the area: this and later texts stay empty
    // A length of 0 leaves `pos` where it is, so the later texts meet the same zero and stay empty
    // as well. The type byte is not looked at.
    const std::size_t length = area[pos];
    if (length > 2) {
      // A length that runs past the area is cut at its end, and `i + 1 < end` drops an odd last
      // byte: length 7 at position 0 gives the units at 2 and 4 and ignores byte 6.
      const std::size_t end = pos + length < area.size() ? pos + length : area.size();
      for (std::size_t i = pos + 2; i + 1 < end; i += 2) text->push_back(UnitAt(area, i));
    }
    pos += length;
  }
  return texts;
}

// The result points into the caller's text, which must outlive it.
std::u16string_view TextUpToFirstZero(std::u16string_view text) {
  const std::size_t zero = text.find(u'\0');
  return zero == std::u16string_view::npos ? text : text.substr(0, zero);
}

bool BuildStringDescriptors(ChipConfiguration& record, std::u16string_view manufacturer,
                            std::u16string_view description, std::u16string_view serialNumber) {
  Area& area = record.StringDescriptors;
  // Cleared before the limits are checked, so a refused text leaves the area zeroed and the
  // earlier texts gone. After short texts the unused tail stays zero.
  area.fill(0);
  const auto within = [](std::u16string_view t, std::size_t max) {
    return !t.empty() && t.size() <= max;
  };
  if (!within(manufacturer, kManufacturerMaxUnits) || !within(description, kDescriptionMaxUnits) ||
      !within(serialNumber, kSerialNumberMaxUnits)) {
    return false;
  }
  // Within the limits the three descriptors take at most 32 + 64 + 32 = 128 bytes.
  std::size_t pos = 0;
  for (std::u16string_view text : {manufacturer, description, serialNumber}) {
    // The 31-unit maximum gives 64, which fits the length byte; "TORV" gives 2 + 2 * 4 = 10.
    area[pos] = static_cast<std::uint8_t>(2 + 2 * text.size());
    area[pos + 1] = kStringDescriptorType;
    pos += 2;
    for (char16_t unit : text) {
      le::PutU16(&area[pos], static_cast<std::uint16_t>(unit));
      pos += 2;
    }
  }
  return true;
}

// `pos` runs through the three calls, so their order must match the order in which
// BuildStringDescriptors writes. Bytes behind the third descriptor are not judged.
bool CheckForSetting(const ChipConfiguration& record) {
  const Area& area = record.StringDescriptors;
  std::size_t pos = 0;
  if (!CheckDescriptor(area, pos, 2 + 2 * kManufacturerMaxUnits, TextUnitOk)) return false;
  if (!CheckDescriptor(area, pos, 2 + 2 * kDescriptionMaxUnits, TextUnitOk)) return false;
  if (!CheckDescriptor(area, pos, 2 + 2 * kSerialNumberMaxUnits, SerialUnitOk)) return false;
  return record.FIFOClock <= 1;
}

ChipConfiguration DefaultConfiguration() {
  ChipConfiguration r;
  r.VendorID = kBridgeVendorId;
  r.ProductID = kKL801ProductId;
  // The result can be ignored because the texts of 4, 27 and 12 units are within the limits; they
  // take 10 + 56 + 26 = 92 bytes.
  BuildStringDescriptors(r, u"TORV", u"TORV SuperSpeed-FIFO Bridge", u"000000000001");
  r.bInterval = kDefaultInterval;
  r.PowerAttributes = static_cast<std::uint8_t>(
      kPowerAttributesBit7.Mask() | kSelfPoweredBit.Mask() | kRemoteWakeupBit.Mask());  // 0xE0
  r.PowerConsumption = 96;
  r.Reserved = 0;
  r.FIFOClock = 0;
  // ChannelConfig 0 below depends on this mode: with FIFOMode 0, CheckPowerUpRules refuses channel
  // codes under 2.
  r.FIFOMode = 1;
  r.ChannelConfig = 0;
  r.OptionalFeatureSupport = 0;
  // Four equal pin pairs, which the rules accept only while battery charging is off, as it is
  // here.
  r.BCGPIOPinConfig = 0;
  r.FlashEEPROMDetection = 0;
  r.MSIOControl = kMSIOControlFixedBits;
  r.GPIOControl = 0;
  return r;
}

// The order is part of the data: a code is looked up at its list's first entry plus the code, so
// FIFOClock 1 shows "66 MHz". Moving or inserting a text shifts the lists behind it.
const char16_t* const g_comboItemTexts[kComboItemCount] = {
    u"50 Ohm",
    u"35 Ohm",
    u"25 Ohm",
    u"18 Ohm",
    u"00 (GPIO1=0, GPIO0=0)",
    u"01 (GPIO1=0, GPIO0=1)",
    u"10 (GPIO1=1, GPIO0=0)",
    u"11 (GPIO1=1, GPIO0=1)",
    u"4 Channels",
    u"2 Channels",
    u"1 Channel",
    u"1 OUT Pipe",
    u"1 IN Pipe",
    u"190 Mode",
    u"800 Mode",
    u"100 MHz",
    u"66 MHz",
};

}  // namespace kl80x
