// SPDX-License-Identifier: MIT
#include "kl80x/cli/validation.h"

#include <gtest/gtest.h>

#include <functional>

#include "kl80x/cli/verified_write.h"

namespace kl80x::cli {
namespace {

// Checks the rules that decide whether a record may be written, using records in memory and no
// bridge. A table gives ValidateForWrite the default configuration with a case's edit applied,
// then compares the field and message of the problem it returns. The other tests build pairs of
// records: current and target for IdentityChangeProblem, written and read back for
// ChipKeptFieldsMatch. Each pair starts out equal, so the fields changed after that decide the
// answer.
struct Case {
  const char* name;
  std::function<void(ChipConfiguration&)> change;
  const char* field;    // null: accepted
  const char* message;  // the exact window message, or a part of the firmware's reason
};

// The problem's field tells the two kinds of refusal apart. It is empty for a window message, as
// with 901 mA, and otherwise names what was refused, as FIFOMode does for mode 2.
TEST(Validation, WindowMessagesThenTheFirmwaresRanges) {
  const Case cases[] = {
      {"default", [](ChipConfiguration&) {}, nullptr, nullptr},
      {"901 mA", [](ChipConfiguration& r) { r.PowerConsumption = 901; }, "",
       "ERROR. Power consumption should not exceed 900 mA!"},
      {"repeated pins",
       [](ChipConfiguration& r) {
         r.OptionalFeatureSupport = kBatteryChargingEnabled;
         // 0xE0 is 11 10 00 00 in two-bit pairs, so the pair 00 occurs twice. The default byte of
         // 0 repeats pairs too, but passes because charging is off there.
         r.BCGPIOPinConfig = 0xE0;
       },
       "", "ERROR. Battery Charging Pin Configuration should be unique for each type!"},
      {"bInterval 17", [](ChipConfiguration& r) { r.bInterval = 17; }, "",
       "bInterval ERROR. Invalid input. Valid range is 1 - 16. "},
      // The form would show 0 as 9; the firmware's range still refuses it.
      {"bInterval 0", [](ChipConfiguration& r) { r.bInterval = 0; }, "bInterval",
       "outside 1 to 16"},
      {"FIFO mode 2", [](ChipConfiguration& r) { r.FIFOMode = 2; }, "FIFOMode", "FIFOMode 2"},
      {"190 Mode with 4 Channels", [](ChipConfiguration& r) { r.FIFOMode = 0; }, "ChannelConfig",
       "190 Mode"},
      {"comma in the manufacturer",
       [](ChipConfiguration& r) { BuildStringDescriptors(r, u"A,B", u"Bridge", u"1"); },
       "Manufacturer", "\"A,B\" breaks the check for setting"},
      {"hyphen in the serial number",
       [](ChipConfiguration& r) { BuildStringDescriptors(r, u"A", u"Bridge", u"KL-1"); },
       "Serial Number", "letters and digits only"},
      {"descriptor type byte not 3", [](ChipConfiguration& r) { r.StringDescriptors[1] = 4; },
       "StringDescriptors", "check for setting"},
      {"bus-width bits without bit 1",
       [](ChipConfiguration& r) { r.OptionalFeatureSupport = 0x03C0; }, nullptr, nullptr},
      {"PowerAttributes bit 7 clear", [](ChipConfiguration& r) { r.PowerAttributes = 0x40; },
       "PowerAttributes", "bit 7"},
  };
  for (const Case& c : cases) {
    // A fresh default for each case keeps one edit from causing the next case's refusal.
    ChipConfiguration r = DefaultConfiguration();
    c.change(r);
    const auto problem = ValidateForWrite(r);
    if (c.field == nullptr) {
      EXPECT_FALSE(problem.has_value()) << c.name << ": " << problem->message;
      continue;
    }
    // Stops the test here because the lines below dereference the optional.
    ASSERT_TRUE(problem.has_value()) << c.name;
    EXPECT_EQ(problem->field, c.field) << c.name;
    if (problem->field.empty()) {
      EXPECT_EQ(problem->message, c.message) << c.name;
    } else {
      // A firmware reason is matched by a part of its text, so its other wording can change
      // without breaking the table.
      EXPECT_NE(problem->message.find(c.message), std::string::npos)
          << c.name << ": " << problem->message;
    }
  }
}

TEST(Validation, IdentityGuardRefusesOnlyAChangeAwayFromTheDriversPairs) {
  ChipConfiguration current = DefaultConfiguration();
  ChipConfiguration target = current;
  EXPECT_FALSE(IdentityChangeProblem(current, target));
  // The default pair is 0x3C5A:0x7A31. Product 0x7A30 under the same vendor is accepted as well.
  target.ProductID = 0x7A30;
  EXPECT_FALSE(IdentityChangeProblem(current, target));
  target.VendorID = 0x1234;
  ASSERT_TRUE(IdentityChangeProblem(current, target));
  EXPECT_NE(IdentityChangeProblem(current, target)->find("0x1234"), std::string::npos);
  // Starting again from the current record leaves the product ID as the sole difference, so 0x7A32
  // alone must cause the refusal.
  target = current;
  target.ProductID = 0x7A32;
  EXPECT_TRUE(IdentityChangeProblem(current, target));
  // A bridge that already runs another identity may keep it, or be brought back.
  current.VendorID = 0x1234;
  target = current;
  EXPECT_FALSE(IdentityChangeProblem(current, target));
  target = DefaultConfiguration();
  EXPECT_FALSE(IdentityChangeProblem(current, target));
}

TEST(Verification, ComparesWhatTheChipKeeps) {
  const ChipConfiguration written = AsWritten(DefaultConfiguration());
  ChipConfiguration back = written;
  back.FlashEEPROMDetection = 0x10;
  back.OptionalFeatureSupport |= 0x0C00;  // bits the library clears on set
  EXPECT_TRUE(ChipKeptFieldsMatch(written, back));
  // Bit 12 lies just above the two ignored bits, 10 and 11, and a difference there must count.
  back.OptionalFeatureSupport |= 0x1000;
  EXPECT_FALSE(ChipKeptFieldsMatch(written, back));
  back = written;
  // Index 20 is in the description, the low byte of its fifth character. Flipping bit 0 turns the
  // blank after TORV into an exclamation mark.
  back.StringDescriptors[20] ^= 1;
  EXPECT_FALSE(ChipKeptFieldsMatch(written, back));
  back = written;
  back.Reserved = 1;
  EXPECT_FALSE(ChipKeptFieldsMatch(written, back));

  ChipConfiguration withStatus = DefaultConfiguration();
  withStatus.FlashEEPROMDetection = 0x30;
  // 0x0C01 has bits 0, 10 and 11 set. AsWritten drops the upper two and keeps bit 0, which leaves
  // 0x0001.
  withStatus.OptionalFeatureSupport = 0x0C01;
  EXPECT_EQ(AsWritten(withStatus).FlashEEPROMDetection, 0);
  EXPECT_EQ(AsWritten(withStatus).OptionalFeatureSupport, 0x0001);
}

}  // namespace
}  // namespace kl80x::cli
