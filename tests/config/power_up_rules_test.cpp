// SPDX-License-Identifier: MIT
#include "kl80x/config/power_up_rules.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace kl80x {
namespace {

// Checks CheckPowerUpRules, which decides whether the firmware would run a record and otherwise
// returns the refused field with a reason. Every case edits a fresh default configuration, and the
// table places values on both sides of most limits, such as 900 and 901 mA. Some rules join two
// fields: the channel choice depends on the FIFO mode, and the pin pairs count only while charging
// is on.
struct Case {
  const char* name;
  std::function<void(ChipConfiguration&)> change;
  const char* field;  // null: the firmware runs it
};

TEST(PowerUpRules, EachRangeAtItsEdges) {
  const Case cases[] = {
      {"default", [](ChipConfiguration&) {}, nullptr},
      {"FIFOClock 2", [](ChipConfiguration& r) { r.FIFOClock = 2; }, "FIFOClock"},
      {"bad serial", [](ChipConfiguration& r) { BuildStringDescriptors(r, u"A", u"B", u"C-1"); },
       "StringDescriptors"},
      {"FIFOMode 1", [](ChipConfiguration& r) { r.FIFOMode = 1; }, nullptr},
      {"FIFOMode 2", [](ChipConfiguration& r) { r.FIFOMode = 2; }, "FIFOMode"},
      {"ChannelConfig 4", [](ChipConfiguration& r) { r.ChannelConfig = 4; }, nullptr},
      {"ChannelConfig 5", [](ChipConfiguration& r) { r.ChannelConfig = 5; }, "ChannelConfig"},
      {"190 Mode, 2 Channels",
       [](ChipConfiguration& r) {
         r.FIFOMode = 0;
         // ChannelConfig 1 is within the range of 0 to 4 and is refused here because of FIFOMode
         // 0. The next case shows that mode accepting ChannelConfig 2.
         r.ChannelConfig = 1;
       },
       "ChannelConfig"},
      {"190 Mode, 1 Channel",
       [](ChipConfiguration& r) {
         r.FIFOMode = 0;
         r.ChannelConfig = 2;
       },
       nullptr},
      {"bInterval 0", [](ChipConfiguration& r) { r.bInterval = 0; }, "bInterval"},
      {"bInterval 1", [](ChipConfiguration& r) { r.bInterval = 1; }, nullptr},
      {"bInterval 16", [](ChipConfiguration& r) { r.bInterval = 16; }, nullptr},
      {"bInterval 17", [](ChipConfiguration& r) { r.bInterval = 17; }, "bInterval"},
      {"900 mA", [](ChipConfiguration& r) { r.PowerConsumption = 900; }, nullptr},
      {"901 mA", [](ChipConfiguration& r) { r.PowerConsumption = 901; }, "PowerConsumption"},
      {"bit 7 clear", [](ChipConfiguration& r) { r.PowerAttributes = 0x60; }, "PowerAttributes"},
      {"bit 0 set", [](ChipConfiguration& r) { r.PowerAttributes = 0x81; }, "PowerAttributes"},
      {"feature bit 10", [](ChipConfiguration& r) { r.OptionalFeatureSupport = 0x0400; },
       "OptionalFeatureSupport"},
      {"feature bits 0-9", [](ChipConfiguration& r) { r.OptionalFeatureSupport = 0x03FE; },
       nullptr},
      {"charging, pairs repeat",
       [](ChipConfiguration& r) {
         r.OptionalFeatureSupport = 1;
         // Bit 0 of the features turns charging on. 0xE0 splits into the pairs 11 10 00 00, where
         // 00 repeats.
         r.BCGPIOPinConfig = 0xE0;
       },
       "BCGPIOPinConfig"},
      {"charging, four pairs",
       [](ChipConfiguration& r) {
         r.OptionalFeatureSupport = 1;
         // 0xE4 splits into 11 10 01 00, so each of the four values occurs once.
         r.BCGPIOPinConfig = 0xE4;
       },
       nullptr},
      {"no charging, pairs repeat", [](ChipConfiguration& r) { r.BCGPIOPinConfig = 0xFF; },
       nullptr},
      {"MSIOControl bit 16 clear", [](ChipConfiguration& r) { r.MSIOControl = 0x00000800; },
       "MSIOControl"},
      {"MSIOControl other bits", [](ChipConfiguration& r) { r.MSIOControl = 0xFFFFFFFF; }, nullptr},
  };
  for (const Case& c : cases) {
    ChipConfiguration r = DefaultConfiguration();
    c.change(r);
    const auto refusal = CheckPowerUpRules(r);
    if (c.field == nullptr) {
      // The streamed text is evaluated only when the check fails, which is when refusal holds a
      // value, so the dereference is valid.
      EXPECT_FALSE(refusal.has_value()) << c.name << ": " << refusal->reason;
    } else {
      // Ends the whole test on a missing refusal, since the next lines dereference it; later cases
      // then do not run.
      ASSERT_TRUE(refusal.has_value()) << c.name;
      // Both sides are C strings, so the text must be compared; EXPECT_EQ would compare the
      // pointers.
      EXPECT_STREQ(refusal->field, c.field) << c.name;
      EXPECT_FALSE(refusal->reason.empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace kl80x
