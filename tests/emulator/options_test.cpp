// SPDX-License-Identifier: MIT
// The emulator's texts and command line, in-process: number and identity texts, and the
// command-line rules that the property table gives every place a property is taken.
#include <gtest/gtest.h>

#include "chip.h"
#include "options.h"
#include "values.h"

namespace kl80x::emulator {
namespace {

// Calls the parsers and the chip helpers directly, mostly with tables of inputs and the outcome
// expected for each. Accepted input is checked by its effect: parsed values, bound identities, or
// the properties of each BridgeSpec. Refused input must return false, and the identity and
// command-line tests also look at what is left behind, an unchanged binding or an error text. The
// last test alters a record's serial number and reads it back through the string descriptors.
TEST(EmulatorValues, NumbersAreWholeTextsWithinTheirRange) {
  struct Case {
    const char* text;
    bool decimal, hex, number;  // taken by ParseDecimal, ParseHex, ParseNumber (max 0xFFFFFFFF)
    std::uint32_t value;
  };
  // The same digits can fit one base and not the other: 100000000 is fine as decimal but needs 33
  // bits as hex, and 4294967295 has ten digits, too many for hex. A 0x prefix is taken once, and
  // not by ParseDecimal; 1e3 is three hex digits, not an exponent.
  const Case cases[] = {
      {"0", true, true, true, 0},
      {"31", true, true, true, 31},  // hex 0x31 for ParseHex
      {"0x1F", false, true, true, 0x1F},
      {"0X1f", false, true, true, 0x1F},
      {"4294967295", true, false, true, 0xFFFFFFFFu},
      {"4294967296", false, false, false, 0},
      {"FFFFFFFF", false, true, false, 0xFFFFFFFFu},
      {"100000000", true, false, true, 100000000},
      {"", false, false, false, 0},
      {"0x", false, false, false, 0},
      {"-1", false, false, false, 0},
      {"+1", false, false, false, 0},
      {" 1", false, false, false, 0},
      {"1 ", false, false, false, 0},
      {"0x0x1", false, false, false, 0},
      {"1e3", false, true, false, 0x1E3},
  };
  for (const Case& c : cases) {
    std::uint32_t v = 7;
    const bool decimal = ParseDecimal(c.text, 0xFFFFFFFFu, v);
    EXPECT_EQ(decimal, c.decimal) << c.text;
    if (decimal) {
      EXPECT_EQ(v, c.value) << c.text;
    }
    v = 7;
    EXPECT_EQ(ParseHex(c.text, 0xFFFFFFFFu, v), c.hex) << c.text;
    v = 7;
    const bool number = ParseNumber(c.text, 0xFFFFFFFFu, v);
    EXPECT_EQ(number, c.number) << c.text;
    if (number) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  // The limit is the caller's, not the type's: 802 fits 32 bits but not a maximum of 801.
  std::uint32_t v = 0;
  EXPECT_FALSE(ParseDecimal("802", 801, v));
  EXPECT_FALSE(ParseHex("0x10000", 0xFFFF, v));
}

TEST(EmulatorValues, IdentityLists) {
  IdentityBinding b = IdentityBinding::Default();
  EXPECT_TRUE(b.Binds(0x3C5A7A30u));
  EXPECT_TRUE(b.Binds(0x3C5A7A31u));
  EXPECT_FALSE(b.Binds(0x12345678u));
  std::string error;
  // Commas and separate arguments both divide the list, and 0x is optional; the three entries hold
  // two distinct pairs. The first number goes in the high half, so 3c5a:7a31 is 0x3C5A7A31.
  // Parsing replaces the defaults, which is why 0x3C5A7A30 is no longer bound.
  const std::vector<std::string> mixed = {"0x1234:0x5678,3c5a:7a31", "1234:5678"};
  ASSERT_TRUE(b.Parse(mixed, error)) << error;
  EXPECT_EQ(b.Text(), "0x1234:0x5678\n0x3C5A:0x7A31\n") << "each once, in the order given";
  EXPECT_FALSE(b.Binds(0x3C5A7A30u));
  const std::vector<std::string> none = {"none"};
  ASSERT_TRUE(b.Parse(none, error));
  EXPECT_FALSE(b.Binds(0x3C5A7A31u));
  EXPECT_EQ(b.Text(), "");
  // Every list starts again from the defaults, to show that a refusal leaves them. A pair cannot
  // be joined with "any", nor can a comma end the list.
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {}, {""}, {"1234"}, {"1234:"}, {":5678"}, {"12345:1"}, {"1:2,"}, {"any", "1:2"}}) {
    IdentityBinding kept = IdentityBinding::Default();
    EXPECT_FALSE(kept.Parse(bad, error)) << (bad.empty() ? "(empty)" : bad[0]);
    EXPECT_TRUE(kept.Binds(0x3C5A7A31u)) << "a refused list changes nothing";
  }
}

bool Parse(std::vector<std::string> args, Options& o, std::string& error) {
  return ParseCommandLine(args, o, error);
}

TEST(EmulatorCommandLine, PropertiesReachEveryBridgeAndTheirRulesHold) {
  Options o;
  std::string error;
  // The firmware version is read as hex even without a prefix: 0102 becomes 0x0102.
  ASSERT_TRUE(Parse({"--bridges", "3", "--variant", "800", "--bcdusb", "0x0210", "--gpio-strapped",
                     "--gpio1", "1", "--firmware", "0102", "--bind-identity", "1209:0001"},
                    o, error))
      << error;
  ASSERT_EQ(o.bridges.size(), 3u);
  for (const BridgeSpec& b : o.bridges) {
    EXPECT_EQ(b.properties.variant, 800u);
    EXPECT_EQ(b.properties.bcdUSB, 0x0210);
    EXPECT_TRUE(b.properties.gpioStrapped);
    EXPECT_TRUE(b.properties.gpio1);
    EXPECT_FALSE(b.properties.gpio0);
    EXPECT_EQ(b.properties.firmwareVersion, 0x0102u);
  }
  EXPECT_TRUE(o.binding.Binds(0x12090001u));
  EXPECT_FALSE(o.binding.Binds(0x3C5A7A31u));

  const std::vector<std::vector<std::string>> refused = {
      {"--bcdusb", "0x0100"},
      {"--bcdusb", "0x0301"},
      {"--variant", "0"},
      {"--gpio0", "2"},
      {"--bridges", "1025"},
      {"--restart-ms", "60001"},
      {"--instance", "5"},
      {"--record", "00"},
      {"--firmware", "0x100000000"},
      {"--bridges", "1", "--scenario", "x.json"},
      {"--nonsense"},
  };
  for (const auto& args : refused) {
    EXPECT_FALSE(Parse(args, o, error)) << args[0];
    EXPECT_FALSE(error.empty()) << args[0];
  }
  // After ctl the arguments are passed on untouched, so --variant and its value stay text in
  // controlArgs.
  ASSERT_TRUE(Parse({"ctl", "plug", "--variant", "800"}, o, error)) << error;
  EXPECT_EQ(o.mode, Options::Mode::Control);
  EXPECT_EQ(o.controlArgs, (std::vector<std::string>{"plug", "--variant", "800"}));
}

TEST(EmulatorChip, MangledSerialNumberChangesOneCharacterAndStaysValid) {
  // Only the last character changes, and it stays within its kind: 9 wraps to 0, Z to A, z to a.
  // The length stays the same.
  const struct {
    std::u16string_view serial, expected;
  } cases[] = {
      {u"SN0042", u"SN0043"}, {u"A9", u"A0"}, {u"AZ", u"AA"}, {u"az", u"aa"}, {u"X", u"Y"},
  };
  for (const auto& c : cases) {
    ChipConfiguration r = DefaultConfiguration();
    ASSERT_TRUE(BuildStringDescriptors(r, u"Maker", u"Product", c.serial));
    const ChipConfiguration m = Deserialize(MangledSerialNumber(Serialize(r)));
    EXPECT_EQ(ReadStringDescriptors(m).serialNumber, c.expected);
    EXPECT_EQ(ReadStringDescriptors(m).description, u"Product");
    EXPECT_EQ(RecordRefusal(m), nullptr) << "the firmware still runs it";
  }
  const ChipConfigurationBytes erased{};
  EXPECT_EQ(MangledSerialNumber(erased), erased) << "no serial number to change";
}

}  // namespace
}  // namespace kl80x::emulator
