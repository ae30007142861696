// SPDX-License-Identifier: MIT
#include "kl80x/config/record_fields.h"

#include <algorithm>

namespace kl80x {
namespace {

// Holds the constant table that describes the record's fields and bit runs, and the lookups and
// byte access that work from its rows. Small constexpr helpers fill in the columns a kind of row
// has in common, and a compile-time check proves that the rows fit the record. A bit-run row
// carries the offset and size of its whole field, so changing one run means reading the field with
// FieldWord, altering the run's bits and writing the word back with SetFieldWord.
constexpr BitRange Whole(std::size_t size) {
  return BitRange{0, static_cast<unsigned>(8 * size)};
}

// For a whole field the key is also the label. `max` is what the file may give, not what the chip
// accepts: PowerConsumption takes up to 0xFFFF here, while the limit of 900 is kept by the rule
// checks.
constexpr RecordField Field(std::string_view key, std::size_t offset, std::size_t size,
                            FieldKind kind, std::uint32_t max, ListRange list = {}) {
  return RecordField{key, key, offset, size, Whole(size), kind, max, list};
}

// The largest value is the run's mask moved down to bit 0: a two-bit run at shift 4 has the mask
// 0x30 and so a maximum of 3.
constexpr RecordField Bits(std::string_view key, std::string_view label, std::size_t offset,
                           std::size_t size, BitRange bits, FieldKind kind, ListRange list = {}) {
  return RecordField{key, label, offset, size, bits, kind, bits.Mask() >> bits.shift, list};
}

constexpr RecordField Other(std::string_view key, std::string_view label, std::size_t offset,
                            std::size_t size) {
  // The bits column spans the whole field, not just the leftover bits; NamedBits tells which ones
  // other rows claim. Size 4 has its own case because shifting a 32-bit 1 by 32 is undefined; size
  // 2 gives 0xFFFF.
  return RecordField{key,
                     label,
                     offset,
                     size,
                     Whole(size),
                     FieldKind::OtherBits,
                     size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1u,
                     ListRange{}};
}

// Where a text starts depends on the lengths before it, so the three text rows share the offset
// and size of the whole area. `max` counts UTF-16 units, not bytes.
constexpr RecordField Text(std::string_view key, std::size_t maxUnits) {
  return RecordField{key,
                     key,
                     offsets::StringDescriptors,
                     kStringDescriptorsSize,
                     Whole(1),
                     FieldKind::Text,
                     static_cast<std::uint32_t>(maxUnits),
                     ListRange{}};
}

using K = FieldKind;
namespace o = offsets;

// Row order is the file order that RecordFields hands out. Keys must be unique, since
// FindRecordField stops at the first match, and the part before the dot is what Group() returns.
constexpr RecordField kRows[] = {
    Field("VendorID", o::VendorID, 2, K::Hex, 0xFFFF),
    Field("ProductID", o::ProductID, 2, K::Hex, 0xFFFF),
    Text("Manufacturer", kManufacturerMaxUnits),
    Text("Product Description", kDescriptionMaxUnits),
    Text("Serial Number", kSerialNumberMaxUnits),
    RecordField{"StringDescriptors", "StringDescriptors", o::StringDescriptors,
                kStringDescriptorsSize, Whole(1), K::Area, 0xFF, ListRange{}},
    Bits("PowerAttributes.Self-powered", "PowerAttributes", o::PowerAttributes, 1, kSelfPoweredBit,
         K::Flag),
    Bits("PowerAttributes.Remote wakeup", "PowerAttributes", o::PowerAttributes, 1,
         kRemoteWakeupBit, K::Flag),
    Other("PowerAttributes.Other bits", "PowerAttributes", o::PowerAttributes, 1),
    Field("PowerConsumption", o::PowerConsumption, 2, K::Number, 0xFFFF),
    Field("Reserved", o::Reserved, 1, K::Hex, 0xFF),
    Field("FIFOClock", o::FIFOClock, 1, K::Code, 0xFF, kFifoClockList),
    Field("FIFOMode", o::FIFOMode, 1, K::Code, 0xFF, kFifoModeList),
    Field("ChannelConfig", o::ChannelConfig, 1, K::Code, 0xFF, kChannelConfigList),
    Bits("OptionalFeatureSupport.BatteryChargingEnabled", "OptionalFeatureSupport",
         o::OptionalFeatureSupport, 2, kBatteryChargingEnabledBit, K::Flag),
    Bits("OptionalFeatureSupport.DisableCancelOnUnderrun", "OptionalFeatureSupport",
         o::OptionalFeatureSupport, 2, kDisableCancelOnUnderrunBit, K::Flag),
    Bits("OptionalFeatureSupport.NotificationEnabled", "OptionalFeatureSupport",
         o::OptionalFeatureSupport, 2, kNotificationEnabledBits, K::ChannelFlags),
    Bits("OptionalFeatureSupport.UnderrunDisabled", "OptionalFeatureSupport",
         o::OptionalFeatureSupport, 2, kUnderrunDisabledBits, K::ChannelFlags),
    Other("OptionalFeatureSupport.Other bits", "OptionalFeatureSupport", o::OptionalFeatureSupport,
          2),
    Bits("BCGPIOPinConfig.DCP", "BCGPIOPinConfig", o::BCGPIOPinConfig, 1, kPinPairDcp, K::Choice,
         kPinPairList),
    Bits("BCGPIOPinConfig.CDP", "BCGPIOPinConfig", o::BCGPIOPinConfig, 1, kPinPairCdp, K::Choice,
         kPinPairList),
    Bits("BCGPIOPinConfig.SDP", "BCGPIOPinConfig", o::BCGPIOPinConfig, 1, kPinPairSdp, K::Choice,
         kPinPairList),
    Bits("BCGPIOPinConfig.Default", "BCGPIOPinConfig", o::BCGPIOPinConfig, 1, kPinPairDefault,
         K::Choice, kPinPairList),
    Field("FlashEEPROMDetection", o::FlashEEPROMDetection, 1, K::Hex, 0xFF),
    Bits("MSIOControl.FIFO Data", "MSIOControl", o::MSIOControl, 4, kFifoDataStrengthBits,
         K::Choice, kDriveStrengthList),
    Bits("MSIOControl.FIFO Clock", "MSIOControl", o::MSIOControl, 4, kFifoClockStrengthBits,
         K::Choice, kDriveStrengthList),
    Other("MSIOControl.Other bits", "MSIOControl", o::MSIOControl, 4),
    Bits("GPIOControl.GPIO0", "GPIOControl", o::GPIOControl, 4, kGpio0StrengthBits, K::Choice,
         kDriveStrengthList),
    Bits("GPIOControl.GPIO1", "GPIOControl", o::GPIOControl, 4, kGpio1StrengthBits, K::Choice,
         kDriveStrengthList),
    Other("GPIOControl.Other bits", "GPIOControl", o::GPIOControl, 4),
    Field("bInterval", o::bInterval, 1, K::Number, 0xFF),
};

// Every row lies inside the record, and every run inside its field.
constexpr bool RowsFit() {
  for (const RecordField& row : kRows) {
    if (row.offset + row.size > kChipConfigurationSize) return false;
    // Text and area rows are left out because their bits column does not describe the 128 bytes
    // they cover.
    if (row.kind != K::Text && row.kind != K::Area &&
        row.bits.shift + row.bits.width > 8 * row.size)
      return false;
  }
  return true;
}
// FieldWord and SetFieldWord index the bytes with a row's offset and make no bounds check of their
// own; for rows of this table, this assertion is what keeps them inside the record.
static_assert(RowsFit());

}  // namespace

std::span<const RecordField> RecordFields() {
  return kRows;
}

// Matches the full key exactly, including case. "PowerAttributes" alone finds nothing, because
// that field has only dotted rows. The pointer refers to the static table, so it stays valid and
// must not be freed.
const RecordField* FindRecordField(std::string_view key) {
  const auto it = std::find_if(std::begin(kRows), std::end(kRows),
                               [key](const RecordField& row) { return row.key == key; });
  return it == std::end(kRows) ? nullptr : &*it;
}

std::uint32_t FieldWord(const ChipConfigurationBytes& bytes, const RecordField& row) {
  std::uint32_t word = 0;
  // Goes from the highest byte down so that the byte at the offset ends up lowest: 0x5A, 0x3C in
  // the record reads as 0x3C5A. The cap of 4 keeps to what the word can hold, so a text or area
  // row yields just the first four bytes of the area.
  for (std::size_t i = std::min<std::size_t>(row.size, 4); i-- > 0;)
    word = word << 8 | bytes[row.offset + i];
  return word;
}

void SetFieldWord(ChipConfigurationBytes& bytes, const RecordField& row, std::uint32_t word) {
  // Replaces the field's bytes, other runs included, so a word for a bit run has to start from the
  // present FieldWord. Bits above the field's size are dropped: 0x1FF written to a one-byte field
  // stores 0xFF.
  for (std::size_t i = 0; i < std::min<std::size_t>(row.size, 4); ++i)
    bytes[row.offset + i] = static_cast<std::uint8_t>(word >> (8 * i));
}

std::uint32_t NamedBits(std::size_t offset) {
  std::uint32_t named = 0;
  for (const RecordField& row : kRows) {
    // OtherBits rows must stay out, because their run spans the whole field and would claim every
    // bit. For PowerAttributes the two flags give 0x60, which leaves 0x9F to the other bits. An
    // offset without named runs gives 0.
    if (row.offset == offset &&
        (row.kind == K::Flag || row.kind == K::ChannelFlags || row.kind == K::Choice))
      named |= row.bits.Mask();
  }
  return named;
}

}  // namespace kl80x
