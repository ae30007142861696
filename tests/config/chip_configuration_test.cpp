// SPDX-License-Identifier: MIT
#include "kl80x/config/chip_configuration.h"

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace kl80x {
namespace {

// Record offset of area index i.
constexpr std::size_t At(std::size_t areaIndex) {
  return kStringDescriptorsOffset + areaIndex;
}

std::vector<std::uint8_t> Bytes(const ChipConfigurationBytes& b, std::size_t from, std::size_t n) {
  return {b.begin() + static_cast<std::ptrdiff_t>(from),
          b.begin() + static_cast<std::ptrdiff_t>(from + n)};
}

TEST(ChipConfiguration, DefaultRecordBytes) {
  const ChipConfigurationBytes b = Serialize(DefaultConfiguration());

  EXPECT_EQ(Bytes(b, 0, 4), (std::vector<std::uint8_t>{0x5A, 0x3C, 0x31, 0x7A}));
  EXPECT_EQ(Bytes(b, 4, 10), (std::vector<std::uint8_t>{10, 3, 'T', 0, 'O', 0, 'R', 0, 'V', 0}));
  EXPECT_EQ(b[14], 56);
  EXPECT_EQ(b[15], 3);
  EXPECT_EQ(Bytes(b, 16, 4), (std::vector<std::uint8_t>{'T', 0, 'O', 0}));
  EXPECT_EQ(b[70], 26);
  EXPECT_EQ(b[71], 3);
  EXPECT_EQ(Bytes(b, 92, 4), (std::vector<std::uint8_t>{'0', 0, '1', 0}));
  for (std::size_t i = 96; i <= 131; ++i) EXPECT_EQ(b[i], 0) << "offset " << i;
  EXPECT_EQ(b[132], 9);
  EXPECT_EQ(b[133], 0xE0);
  EXPECT_EQ(Bytes(b, 134, 2), (std::vector<std::uint8_t>{0x60, 0x00}));
  EXPECT_EQ(b[136], 0);  // Reserved
  EXPECT_EQ(b[137], 0);  // FIFOClock 100 MHz
  EXPECT_EQ(b[138], 1);  // FIFOMode 800 Mode
  EXPECT_EQ(b[139], 0);  // 4 Channels
  EXPECT_EQ(Bytes(b, 140, 4), (std::vector<std::uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(Bytes(b, 144, 4), (std::vector<std::uint8_t>{0x00, 0x08, 0x01, 0x00}));
  EXPECT_EQ(Bytes(b, 148, 4), (std::vector<std::uint8_t>{0, 0, 0, 0}));

  const DescriptorTexts texts = ReadStringDescriptors(DefaultConfiguration());
  EXPECT_EQ(texts, (DescriptorTexts{u"TORV", u"TORV SuperSpeed-FIFO Bridge", u"000000000001"}));
  EXPECT_TRUE(CheckForSetting(DefaultConfiguration()));
}

TEST(ChipConfiguration, MultiByteFieldsAreLittleEndianAtTheirOffsets) {
  ChipConfiguration r;
  r.VendorID = 0x1234;
  r.ProductID = 0xABCD;
  for (std::size_t i = 0; i < kStringDescriptorsSize; ++i) {
    r.StringDescriptors[i] = static_cast<std::uint8_t>(0x80 + i);
  }
  r.bInterval = 0xB1;
  r.PowerAttributes = 0xB2;
  r.PowerConsumption = 0x0384;
  r.Reserved = 0xB3;
  r.FIFOClock = 0xB4;
  r.FIFOMode = 0xB5;
  r.ChannelConfig = 0xB6;
  r.OptionalFeatureSupport = 0xA55A;
  r.BCGPIOPinConfig = 0xB7;
  r.FlashEEPROMDetection = 0xB8;
  r.MSIOControl = 0x11223344;
  r.GPIOControl = 0x55667788;

  const ChipConfigurationBytes b = Serialize(r);
  EXPECT_EQ(Bytes(b, 0, 4), (std::vector<std::uint8_t>{0x34, 0x12, 0xCD, 0xAB}));
  EXPECT_EQ(b[4], 0x80);
  EXPECT_EQ(b[131], 0xFF);
  EXPECT_EQ(Bytes(b, 132, 20), (std::vector<std::uint8_t>{0xB1, 0xB2, 0x84, 0x03, 0xB3, 0xB4, 0xB5,
                                                          0xB6, 0x5A, 0xA5, 0xB7, 0xB8, 0x44, 0x33,
                                                          0x22, 0x11, 0x88, 0x77, 0x66, 0x55}));
  EXPECT_EQ(Deserialize(b), r);

  // Every byte of a wire record survives the trip through the host struct, Reserved included.
  ChipConfigurationBytes wire{};
  for (std::size_t i = 0; i < wire.size(); ++i) wire[i] = static_cast<std::uint8_t>(255 - i);
  EXPECT_EQ(Serialize(Deserialize(wire)), wire);
  EXPECT_EQ(Deserialize(wire).MSIOControl, 0x6C6D6E6Fu);
}

TEST(ChipConfiguration, ZeroFillClearsEveryByte) {
  ChipConfigurationBytes ones;
  ones.fill(0xFF);
  ChipConfiguration r = Deserialize(ones);
  ZeroFill(r);
  EXPECT_EQ(Serialize(r), ChipConfigurationBytes{});
}

TEST(ChipConfiguration, LongestTextsFillTheAreaToItsLastByte) {
  ChipConfiguration r;
  // The serial number's last unit has a non-zero high byte, so offset 131 shows it was written.
  const std::u16string serial = u"ABCDEFGHIJKLMN\u263A";
  ASSERT_TRUE(
      BuildStringDescriptors(r, u"MMMMMMMMMMMMMMM", u"0123456789012345678901234567890", serial));
  const ChipConfigurationBytes b = Serialize(r);
  EXPECT_EQ(b[At(0)], 32);
  EXPECT_EQ(b[At(32)], 64);
  EXPECT_EQ(b[At(33)], 3);
  EXPECT_EQ(b[At(96)], 32);
  EXPECT_EQ(b[At(97)], 3);
  EXPECT_EQ(b[129], 0);  // high byte of 'N'
  EXPECT_EQ(b[130], 0x3A);
  EXPECT_EQ(b[131], 0x26);
  EXPECT_EQ(b[132], 0);  // bInterval untouched
  EXPECT_EQ(ReadStringDescriptors(r).serialNumber, serial);

  // With ASCII texts of the same lengths no byte after the serial number is padding: the last
  // unit ends exactly at offset 131 and the walk finds all 61 characters.
  ASSERT_TRUE(BuildStringDescriptors(r, u"abcdefghijklmno", u"ABCDEFGHIJKLMNOPQRSTUVWXYZ01234",
                                     u"zyxwvutsrqponml"));
  EXPECT_EQ(Serialize(r)[130], 'l');
  EXPECT_EQ(ReadStringDescriptors(r),
            (DescriptorTexts{u"abcdefghijklmno", u"ABCDEFGHIJKLMNOPQRSTUVWXYZ01234",
                             u"zyxwvutsrqponml"}));
  EXPECT_TRUE(CheckForSetting(r));
}

TEST(ChipConfiguration, BuildRefusesTextsOutsideTheirLimitsAndLeavesTheAreaZero) {
  const std::u16string m15(15, u'm'), d31(31, u'd'), s15(15, u's');
  const struct {
    std::u16string m, d, s;
  } cases[] = {
      {u"", d31, s15},        {m15, u"", s15},        {m15, d31, u""},
      {m15 + u"m", d31, s15}, {m15, d31 + u"d", s15}, {m15, d31, s15 + u"s"},
  };
  for (const auto& c : cases) {
    ChipConfiguration r = DefaultConfiguration();
    EXPECT_FALSE(BuildStringDescriptors(r, c.m, c.d, c.s))
        << c.m.size() << "/" << c.d.size() << "/" << c.s.size();
    EXPECT_EQ(r.StringDescriptors, decltype(r.StringDescriptors){});
    EXPECT_EQ(r.VendorID, 0x3C5A);
  }
}

// A record with the default values, changed by `edit`.
struct CheckCase {
  const char* name;
  std::function<void(ChipConfiguration&)> edit;
  bool passes;
};

void Texts(ChipConfiguration& r, std::u16string_view m, std::u16string_view d,
           std::u16string_view s) {
  ASSERT_TRUE(BuildStringDescriptors(r, m, d, s));
}

TEST(ChipConfiguration, CheckForSetting) {
  const std::u16string_view d = u"Bridge", s = u"0001";
  const CheckCase cases[] = {
      {"defaults", [](ChipConfiguration&) {}, true},
      {"manufacturer comma", [&](auto& r) { Texts(r, u"TO,RV", d, s); }, false},
      {"manufacturer 0x1F", [&](auto& r) { Texts(r, u"TO\x1FRV", d, s); }, false},
      {"manufacturer NUL", [&](auto& r) { Texts(r, std::u16string(u"TO\0V", 4), d, s); }, false},
      {"manufacturer 0x7F", [&](auto& r) { Texts(r, u"TO\x7FRV", d, s); }, false},
      {"manufacturer 0xE9", [&](auto& r) { Texts(r, u"Tor\u00E9", d, s); }, false},
      {"manufacturer 0xFF", [&](auto& r) { Texts(r, u"Tor\u00FF", d, s); }, false},
      {"manufacturer 0x263A", [&](auto& r) { Texts(r, u"TORV\u263A", d, s); }, true},
      {"manufacturer 0x0100", [&](auto& r) { Texts(r, u"TORV\u0100", d, s); }, true},
      {"manufacturer blank and tilde", [&](auto& r) { Texts(r, u" ~", d, s); }, true},
      {"description comma", [&](auto& r) { Texts(r, u"TORV", u"a,b", s); }, false},
      {"description 0xE9", [&](auto& r) { Texts(r, u"TORV", u"caf\u00E9", s); }, false},
      {"description 0x263A", [&](auto& r) { Texts(r, u"TORV", u"\u263A bridge", s); }, true},
      {"serial blank", [&](auto& r) { Texts(r, u"TORV", d, u"00 01"); }, false},
      {"serial hyphen", [&](auto& r) { Texts(r, u"TORV", d, u"00-01"); }, false},
      {"serial 0xE9", [&](auto& r) { Texts(r, u"TORV", d, u"00\u00E9"); }, false},
      {"serial 0x263A", [&](auto& r) { Texts(r, u"TORV", d, u"00\u263A"); }, false},
      {"serial 0x0130", [&](auto& r) { Texts(r, u"TORV", d, u"00\u0130"); }, false},
      {"serial edges of the ranges", [&](auto& r) { Texts(r, u"TORV", d, u"09AZaz"); }, true},
      {"serial just outside", [&](auto& r) { Texts(r, u"TORV", d, u"0/"); }, false},
      {"serial just outside 2", [&](auto& r) { Texts(r, u"TORV", d, u"0@"); }, false},
      {"serial just outside 3", [&](auto& r) { Texts(r, u"TORV", d, u"0["); }, false},
      {"serial just outside 4", [&](auto& r) { Texts(r, u"TORV", d, u"0`"); }, false},
      {"serial just outside 5", [&](auto& r) { Texts(r, u"TORV", d, u"0{"); }, false},
      {"serial just outside 6", [&](auto& r) { Texts(r, u"TORV", d, u"0:"); }, false},
      // Header faults, on the default texts: manufacturer at 0, description at 10, serial at 66.
      {"manufacturer odd bLength", [](auto& r) { r.StringDescriptors[0] = 9; }, false},
      {"manufacturer bLength 2", [](auto& r) { r.StringDescriptors[0] = 2; }, false},
      {"manufacturer bLength 0", [](auto& r) { r.StringDescriptors[0] = 0; }, false},
      {"manufacturer type 4", [](auto& r) { r.StringDescriptors[1] = 4; }, false},
      {"description odd bLength", [](auto& r) { r.StringDescriptors[10] = 55; }, false},
      {"description bLength 2", [](auto& r) { r.StringDescriptors[10] = 2; }, false},
      {"description type 4", [](auto& r) { r.StringDescriptors[11] = 4; }, false},
      {"serial odd bLength", [](auto& r) { r.StringDescriptors[66] = 25; }, false},
      {"serial bLength 2", [](auto& r) { r.StringDescriptors[66] = 2; }, false},
      {"serial type 4", [](auto& r) { r.StringDescriptors[67] = 4; }, false},
      {"FIFOClock 1", [](auto& r) { r.FIFOClock = 1; }, true},
      {"FIFOClock 2", [](auto& r) { r.FIFOClock = 2; }, false},
      {"FIFOClock 255", [](auto& r) { r.FIFOClock = 255; }, false},
      // Nothing else is checked.
      {"FIFOMode 2", [](auto& r) { r.FIFOMode = 2; }, true},
      {"ChannelConfig 9, bInterval 0, power 0xFFFF",
       [](auto& r) {
         r.ChannelConfig = 9;
         r.bInterval = 0;
         r.PowerConsumption = 0xFFFF;
         r.OptionalFeatureSupport = 0xFFFF;
       },
       true},
  };
  for (const CheckCase& c : cases) {
    ChipConfiguration r = DefaultConfiguration();
    c.edit(r);
    EXPECT_EQ(CheckForSetting(r), c.passes) << c.name;
  }
}

// Lengths that are even and within the bounds of the earlier rules' arithmetic but over the
// descriptor's own bound: the check must look at the bound, not just at what fits.
TEST(ChipConfiguration, CheckForSettingRefusesOverlongDescriptors) {
  const auto raw = [](std::initializer_list<std::pair<std::size_t, std::size_t>> lengths) {
    // Descriptors of the given (length, fill) back to back with valid type and characters.
    ChipConfiguration r = DefaultConfiguration();
    r.StringDescriptors.fill(0);
    std::size_t pos = 0;
    for (auto [length, units] : lengths) {
      r.StringDescriptors[pos] = static_cast<std::uint8_t>(length);
      r.StringDescriptors[pos + 1] = 3;
      for (std::size_t i = 0; i < units; ++i) r.StringDescriptors[pos + 2 + 2 * i] = 'A';
      pos += length;
    }
    return r;
  };
  EXPECT_TRUE(CheckForSetting(raw({{32, 15}, {64, 31}, {32, 15}})));
  EXPECT_FALSE(CheckForSetting(raw({{34, 16}, {62, 30}, {32, 15}})));
  EXPECT_FALSE(CheckForSetting(raw({{30, 14}, {66, 32}, {32, 15}})));
  EXPECT_FALSE(CheckForSetting(raw({{4, 1}, {4, 1}, {34, 16}})));
}

// Hostile length bytes: a chain that points anywhere must never take the check outside the area,
// whatever it decides. The interesting starts are the ones that reach the last bytes.
TEST(ChipConfiguration, CheckForSettingOnHostileLengthChains) {
  for (unsigned first = 0; first < 256; ++first) {
    ChipConfiguration r;
    r.StringDescriptors.fill(0xFF);
    r.StringDescriptors[0] = static_cast<std::uint8_t>(first);
    EXPECT_FALSE(CheckForSetting(r)) << first;
    r.StringDescriptors.fill(3);
    r.StringDescriptors[0] = static_cast<std::uint8_t>(first);
    EXPECT_FALSE(CheckForSetting(r)) << first;  // type 3 but units 0x0303
  }
}

struct WalkCase {
  const char* name;
  std::vector<std::pair<std::size_t, std::vector<std::uint8_t>>> writes;  // area index, bytes
  std::u16string manufacturer, description, serialNumber;
};

TEST(ChipConfiguration, WalkOnHostileLengthBytes) {
  const std::u16string all63(63, u'\xFFFF');
  std::vector<std::uint8_t> ffArea(kStringDescriptorsSize, 0xFF);
  std::vector<std::uint8_t> as(kStringDescriptorsSize, 'A');
  const WalkCase cases[] = {
      {"all zero", {}, u"", u"", u""},
      // 255 at the start: the text is the whole rest of the area, nothing beyond it.
      {"every byte 255", {{0, ffArea}}, all63, u"", u""},
      // Odd length: the half unit is dropped, the next descriptor starts at the odd offset.
      {"odd length", {{0, {5, 3, 'A', 0, 'B', 4, 3, 'C', 0}}}, u"A", u"C", u""},
      {"length 3", {{0, {3, 3, 'A', 4, 3, 'B', 0}}}, u"", u"B", u""},
      {"length 1 and 2", {{0, {1, 2, 0, 4, 3, 'A', 0}}}, u"", u"", u"A"},
      // The type byte is not looked at when reading.
      {"type 0x41", {{0, {4, 0x41, 'x', 0}}}, u"x", u"", u""},
      // Length 0 does not move the walk: all three read the same empty descriptor.
      {"length 0 then data", {{0, {0, 3, 'A', 0}}}, u"", u"", u""},
      // The first descriptor ends exactly at offset 131: the others lie past the area.
      {"first ends at 131", {{0, as}, {0, {128, 3}}}, std::u16string(63, u'\x4141'), u"", u""},
      {"first runs one past", {{0, as}, {0, {129, 3}}}, std::u16string(63, u'\x4141'), u"", u""},
      // Odd start: the last whole unit is the one at 125..126; byte 127 is a length of its own.
      {"descriptor at the last byte",
       {{0, as}, {0, {127, 3}}, {127, {6}}},
       std::u16string(62, u'\x4141'),
       u"",
       u""},
      {"second passes the area",
       {{0, as}, {0, {4, 3, 'M', 0, 200, 3}}},
       u"M",
       std::u16string(61, u'\x4141'),
       u""},
      {"third cut at the end",
       {{0, as}, {0, {4, 3, 'M', 0, 4, 3, 'D', 0, 255, 3}}},
       u"M",
       u"D",
       std::u16string(59, u'\x4141')},
      // Zero units inside a text are kept by the walk.
      {"zero units kept",
       {{0, {8, 3, 'T', 0, 0, 0, 'V', 0}}},
       std::u16string(u"T\0V", 3),
       u"",
       u""},
  };
  for (const WalkCase& c : cases) {
    ChipConfiguration r;
    // Bytes right after the area must never show up in a text.
    r.bInterval = 0xEE;
    r.PowerAttributes = 0xEE;
    for (const auto& [index, bytes] : c.writes) {
      for (std::size_t i = 0; i < bytes.size(); ++i) r.StringDescriptors[index + i] = bytes[i];
    }
    const DescriptorTexts t = ReadStringDescriptors(r);
    EXPECT_EQ(t.manufacturer, c.manufacturer) << c.name;
    EXPECT_EQ(t.description, c.description) << c.name;
    EXPECT_EQ(t.serialNumber, c.serialNumber) << c.name;
  }
}

TEST(ChipConfiguration, TextUpToFirstZero) {
  EXPECT_EQ(TextUpToFirstZero(std::u16string_view(u"T\0V", 3)), u"T");
  EXPECT_EQ(TextUpToFirstZero(std::u16string_view(u"\0V", 2)), u"");
  EXPECT_EQ(TextUpToFirstZero(u"TORV"), u"TORV");
}

TEST(ChipConfiguration, ComboTextsRunsMatchTheirFields) {
  // The runs the form and the report index by code.
  EXPECT_EQ(std::u16string_view(g_comboItemTexts[kDriveStrengthFirst + 3]), u"18 Ohm");
  EXPECT_EQ(std::u16string_view(g_comboItemTexts[kPinPairFirst + 2]), u"10 (GPIO1=1, GPIO0=0)");
  EXPECT_EQ(std::u16string_view(g_comboItemTexts[kChannelConfigFirst + 4]), u"1 IN Pipe");
  EXPECT_EQ(std::u16string_view(g_comboItemTexts[kFifoModeFirst]), u"190 Mode");
  EXPECT_EQ(std::u16string_view(g_comboItemTexts[kFifoClockFirst + 1]), u"66 MHz");
  EXPECT_EQ(kFifoClockFirst + kFifoClockCount, kComboItemCount);
}

}  // namespace
}  // namespace kl80x
