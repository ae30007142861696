// SPDX-License-Identifier: MIT
// The chip's persistent configuration record: 152 bytes, little-endian, no padding. The struct
// holds the fields as host values; Serialize and Deserialize are the only way to and from the
// wire bytes, one byte at a time, so host byte order and compiler padding never matter.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kl80x {

inline constexpr std::size_t kChipConfigurationSize = 152;
inline constexpr std::size_t kStringDescriptorsOffset = 4;
inline constexpr std::size_t kStringDescriptorsSize = 128;

using ChipConfigurationBytes = std::array<std::uint8_t, kChipConfigurationSize>;

struct ChipConfiguration {
  std::uint16_t VendorID = 0;                                            // offset 0
  std::uint16_t ProductID = 0;                                           // 2
  std::array<std::uint8_t, kStringDescriptorsSize> StringDescriptors{};  // 4..131
  std::uint8_t bInterval = 0;                                            // 132
  std::uint8_t PowerAttributes = 0;                                      // 133
  std::uint16_t PowerConsumption = 0;                                    // 134
  std::uint8_t Reserved = 0;                                             // 136
  std::uint8_t FIFOClock = 0;                                            // 137
  std::uint8_t FIFOMode = 0;                                             // 138
  std::uint8_t ChannelConfig = 0;                                        // 139
  std::uint16_t OptionalFeatureSupport = 0;                              // 140
  std::uint8_t BCGPIOPinConfig = 0;                                      // 142
  std::uint8_t FlashEEPROMDetection = 0;                                 // 143
  std::uint32_t MSIOControl = 0;                                         // 144
  std::uint32_t GPIOControl = 0;                                         // 148

  friend bool operator==(const ChipConfiguration&, const ChipConfiguration&) = default;
};

// Field offsets on the wire.
namespace offsets {
inline constexpr std::size_t VendorID = 0, ProductID = 2, StringDescriptors = 4, bInterval = 132,
                             PowerAttributes = 133, PowerConsumption = 134, Reserved = 136,
                             FIFOClock = 137, FIFOMode = 138, ChannelConfig = 139,
                             OptionalFeatureSupport = 140, BCGPIOPinConfig = 142,
                             FlashEEPROMDetection = 143, MSIOControl = 144, GPIOControl = 148;
}

// A run of bits inside a field: `width` bits from bit `shift` up.
struct BitRange {
  unsigned shift = 0;
  unsigned width = 1;

  constexpr std::uint32_t Mask() const {
    return (width >= 32 ? 0xFFFFFFFFu : ((1u << width) - 1u)) << shift;
  }
  constexpr std::uint32_t Get(std::uint32_t word) const { return (word & Mask()) >> shift; }
  constexpr std::uint32_t Put(std::uint32_t word, std::uint32_t value) const {
    return (word & ~Mask()) | ((value << shift) & Mask());
  }
};

// Bits of PowerAttributes.
inline constexpr BitRange kPowerAttributesBit7{7, 1};  // always 1 in a record built by the tool
inline constexpr BitRange kSelfPoweredBit{6, 1};       // 0 = bus-powered
inline constexpr BitRange kRemoteWakeupBit{5, 1};
inline constexpr BitRange kPowerAttributesLowBits{0, 5};  // 0 in a record built by the tool

// Bits of OptionalFeatureSupport.
inline constexpr BitRange kBatteryChargingEnabledBit{0, 1};
inline constexpr BitRange kDisableCancelOnUnderrunBit{1, 1};
inline constexpr BitRange kNotificationEnabledBits{2, 4};  // channels 1..4, bits 2..5
inline constexpr BitRange kUnderrunDisabledBits{6, 4};     // channels 1..4, bits 6..9
inline constexpr BitRange kClearedOnSetBits{10, 2};        // cleared by the library on a set
inline constexpr BitRange kFeatureUnusedBits{10, 6};       // 0 in a record built by the tool
inline constexpr std::uint16_t kBatteryChargingEnabled =
    static_cast<std::uint16_t>(kBatteryChargingEnabledBit.Mask());
inline constexpr std::uint16_t kDisableCancelOnUnderrun =
    static_cast<std::uint16_t>(kDisableCancelOnUnderrunBit.Mask());
inline constexpr std::uint16_t kNotificationEnabledMask =
    static_cast<std::uint16_t>(kNotificationEnabledBits.Mask());
inline constexpr std::uint16_t kUnderrunDisabledMask =
    static_cast<std::uint16_t>(kUnderrunDisabledBits.Mask());
inline constexpr std::uint16_t kClearedOnSetMask =
    static_cast<std::uint16_t>(~kClearedOnSetBits.Mask() & 0xFFFFu);  // 0xF3FF

// Pin pairs of BCGPIOPinConfig, one per power-source type (upper bit GPIO1, lower bit GPIO0).
inline constexpr BitRange kPinPairDcp{6, 2};
inline constexpr BitRange kPinPairCdp{4, 2};
inline constexpr BitRange kPinPairSdp{2, 2};
inline constexpr BitRange kPinPairDefault{0, 2};
inline constexpr BitRange kPinPairs[] = {kPinPairDcp, kPinPairCdp, kPinPairSdp, kPinPairDefault};

// Bits of FlashEEPROMDetection.
inline constexpr std::uint8_t kCustomConfigInvalid = 1u << 2;
inline constexpr std::uint8_t kCustomChecksumInvalid = 1u << 3;
inline constexpr std::uint8_t kCustomConfigUsed = 1u << 4;
inline constexpr std::uint8_t kGpioInputUsed = 1u << 5;
inline constexpr std::uint8_t kGpio0High = 1u << 6;
inline constexpr std::uint8_t kGpio1High = 1u << 7;

// Drive-strength codes of MSIOControl and GPIOControl.
inline constexpr BitRange kFifoDataStrengthBits{0, 2};   // MSIOControl
inline constexpr BitRange kFifoClockStrengthBits{4, 2};  // MSIOControl
inline constexpr BitRange kGpio0StrengthBits{8, 2};      // GPIOControl
inline constexpr BitRange kGpio1StrengthBits{10, 2};     // GPIOControl

// Fixed bits of MSIOControl in a record built by the tool: bits 11 and 16.
inline constexpr std::uint32_t kMSIOControlFixedBits = 0x00010800;

// The interval a chip that reports none (0) runs with.
inline constexpr std::uint8_t kDefaultInterval = 9;

// Sets all 152 bytes to zero.
void ZeroFill(ChipConfiguration& record);

ChipConfigurationBytes Serialize(const ChipConfiguration& record);
ChipConfiguration Deserialize(std::span<const std::uint8_t, kChipConfigurationSize> bytes);

// Limits of the three texts, in UTF-16 code units.
inline constexpr std::size_t kManufacturerMaxUnits = 15;
inline constexpr std::size_t kDescriptionMaxUnits = 31;
inline constexpr std::size_t kSerialNumberMaxUnits = 15;

// The three texts of the string descriptors, as UTF-16 code units.
struct DescriptorTexts {
  std::u16string manufacturer;
  std::u16string description;
  std::u16string serialNumber;

  friend bool operator==(const DescriptorTexts&, const DescriptorTexts&) = default;
};

// Walks the three descriptors from offset 4: each text is the code units after the two header
// bytes of a descriptor, the next descriptor starts bLength bytes further on, and a bLength of 2
// or less gives an empty text. The type byte is not looked at.
//
// A record read from a chip is untrusted, so the walk stays inside the 128-byte area whatever the
// length bytes say: a descriptor only yields the whole code units that lie inside the area (an odd
// bLength drops its last byte, a bLength running past offset 131 is cut at the area's end), and a
// descriptor whose position lies past the area is empty.
//
// The texts are returned as stored, zero code units included; TextUpToFirstZero gives what is
// displayed.
DescriptorTexts ReadStringDescriptors(const ChipConfiguration& record);

// `text` up to (not including) its first zero code unit; the whole text when it has none.
std::u16string_view TextUpToFirstZero(std::u16string_view text);

// Fills StringDescriptors from the three texts: bLength 2 + 2n, type 3, the units little-endian,
// the rest of the area zero. The area is zeroed first; returns false, leaving it zero, when a text
// is outside its limits (1..15, 1..31, 1..15 code units).
bool BuildStringDescriptors(ChipConfiguration& record, std::u16string_view manufacturer,
                            std::u16string_view description, std::u16string_view serialNumber);

// The four rules a record must meet before it may be set into a chip, in order: the three
// descriptors' lengths, types and characters, then FIFOClock. Reads nothing outside the area,
// whatever the length bytes say.
bool CheckForSetting(const ChipConfiguration& record);

// What the library does to a record that passed CheckForSetting before it sends it: bits 10
// and 11 of OptionalFeatureSupport are cleared.
inline void ClearBitsClearedOnSet(ChipConfiguration& record) {
  record.OptionalFeatureSupport &= kClearedOnSetMask;
}

// The configuration the form shows when the window opens.
ChipConfiguration DefaultConfiguration();

// The 17 fixed drop-down texts; a list's item position is the record's code.
inline constexpr std::size_t kComboItemCount = 17;
extern const char16_t* const g_comboItemTexts[kComboItemCount];

// Index ranges of g_comboItemTexts used by each list kind.
inline constexpr std::size_t kDriveStrengthFirst = 0, kDriveStrengthCount = 4;
inline constexpr std::size_t kPinPairFirst = 4, kPinPairCount = 4;
inline constexpr std::size_t kChannelConfigFirst = 8, kChannelConfigCount = 5;
inline constexpr std::size_t kFifoModeFirst = 13, kFifoModeCount = 2;
inline constexpr std::size_t kFifoClockFirst = 15, kFifoClockCount = 2;

}  // namespace kl80x
