// SPDX-License-Identifier: MIT
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kl80x/app/control_ids.h"
#include "kl80x/app/control_rules.h"
#include "kl80x/app/form.h"
#include "kl80x/app/form_conversion.h"
#include "kl80x/config/chip_configuration.h"
#include "kl80x/config/form_rules.h"
#include "kl80x/config/record_hex.h"
#include "test_conversion_support.h"

namespace kl80x {
namespace {

using test::LoadDefaults;
using test::LoggedTest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Tests the conversion in both directions between the form's controls and a ChipConfiguration
// record, comparing record fields or serialized bytes, control state and logged lines. The fixture
// gives each test a default form, a zero-filled record and a captured log; FromForm turns the form
// into the record, and tests that start from a record first put it on the form with SaveDataToUI.
// Form, record and log keep their contents between calls within a test, so table rows that need a
// clean start call Reset first. The last two tests do without the fixture: one runs with no logger
// installed, the other compares FormRuleProblem with ConvertFormToRecord over a set of records.
class ConversionTest : public LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    // A new form each time, because LoadDefaults adds the list items again and needs lists that
    // are still empty.
    form_ = std::make_unique<InMemoryForm>();
    LoadDefaults(*form_);
    // Zeros make an unwritten field recognisable: a test can tell that the conversion stopped
    // before a field because it still holds 0.
    ZeroFill(record_);
  }

  // A fresh default form, record and log, for the next row of a table.
  void Reset() {
    // The old capture has to go before SetUp makes the next one. Assigning over log_ directly
    // would build the new LogCapture first and destroy the old one after it, so that two would
    // exist at once.
    TearDown();
    SetUp();
  }

  // Writes into the same record_ on each call, so a second conversion in one test starts from the
  // result of the first, not from zeros.
  bool FromForm() { return SaveDataFromUI(*form_, &record_); }

  std::unique_ptr<InMemoryForm> form_;
  ChipConfiguration record_;
};

TEST_F(ConversionTest, DefaultFormGivesDefaultRecordByteForByte) {
  ASSERT_TRUE(FromForm());
  // The whole serialized record is compared, so fields without a control on the form are covered
  // as well as those that have one.
  EXPECT_EQ(Serialize(record_), Serialize(DefaultConfiguration()));
  EXPECT_THAT(StdoutLines(), ElementsAre("SaveDataFromUI"));
  EXPECT_THAT(PaneLines(), IsEmpty());  // no charging line while charging is off
}

TEST_F(ConversionTest, WindowDefaultsGiveDefaultRecordByteForByte) {
  // A form of its own, filled by the application's LoadDefaultsToUI instead of the tests'
  // LoadDefaults. Both have to lead to the same bytes, which keeps the table in the test support
  // in step with the window.
  InMemoryForm window;
  LoadDefaultsToUI(window);  // what the window shows when it opens
  ASSERT_TRUE(SaveDataFromUI(window, &record_));
  EXPECT_EQ(Serialize(record_), Serialize(DefaultConfiguration()));
  window.SetChecked(ids::kBatteryCharging, true);
  ASSERT_TRUE(SaveDataFromUI(window, &record_));
  EXPECT_EQ(record_.BCGPIOPinConfig, 0xE4);
}

TEST_F(ConversionTest, BatteryChargingOnTheDefaultPairsLogsE4) {
  form_->SetChecked(ids::kBatteryCharging, true);
  ASSERT_TRUE(FromForm());
  // Each list position fills two bits, from DCP at the top through CDP and SDP down to Default.
  // The default positions 3, 2, 1, 0 are 11 10 01 00, which is 0xE4.
  EXPECT_EQ(record_.BCGPIOPinConfig, 0xE4);
  EXPECT_EQ(record_.OptionalFeatureSupport, 0x0001);
  EXPECT_THAT(PaneLines(), ElementsAre("BatteryChargingGPIOConfig: 0xE4"));
}

// One row for both identifier fields. The message flag matters only where value is empty.
struct IdentifierCase {
  std::u16string text;
  std::optional<std::uint16_t> value;  // none: refused
  bool sixteenBitMessage = false;      // which message a refusal gives
};

// The scanner follows scanf("0x%04X"): the literal "0x" first, then blanks, then at most four
// characters of an optional "+", an optional prefix and hex digits.
const IdentifierCase kIdentifierCases[] = {
    {u"1234", std::nullopt},
    {u"0X1234", std::nullopt},
    {u"", std::nullopt},
    {u"0x", std::nullopt},
    {u" 0x12", std::nullopt},  // a literal skips no blanks
    {u"0xG1", std::nullopt},
    {u"0x-1", std::nullopt},      // a minus would wrap round to 0xFFFF
    {u"0x\u0661", std::nullopt},  // only ASCII digits
    {u"0x12345", std::nullopt, true},
    {u"0x0FFFF", std::nullopt, true},
    {u"0x0x1234", std::nullopt, true},  // converted (0x12), but 8 characters
    {u"0xFFFF", 0xFFFF},
    {u"0x12G", 0x0012},
    {u"0x0", 0x0000},
    {u"0xabcd", 0xABCD},
    {u"0x 12", 0x0012},  // the number skips blanks
    {u"0x+12", 0x0012},
    {u"0x0x1", 0x0001},  // the number's own prefix
    {u"0x1\u00e9", 0x0001},
};

// Two separate checks decide here: whether the scan yields a number, then how long the whole text
// is. "0x12G" scans to 0x12 and has five characters, so it passes with its tail ignored. "0x0FFFF"
// scans too, but its seven characters exceed the six of "0xFFFF", so it gets the 16-bit message
// although the number it spells would fit.
TEST_F(ConversionTest, VendorIdentifierTexts) {
  for (const IdentifierCase& c : kIdentifierCases) {
    SCOPED_TRACE(ToUtf8(c.text));
    // Without this the pane would still hold the line of an earlier refused row, and ElementsAre
    // and IsEmpty would both fail.
    Reset();
    form_->SetText(ids::kVendorId, c.text);
    EXPECT_EQ(FromForm(), c.value.has_value());
    if (c.value) {
      EXPECT_EQ(record_.VendorID, *c.value);
      EXPECT_THAT(PaneLines(), IsEmpty());
    } else {
      EXPECT_THAT(PaneLines(), ElementsAre(c.sixteenBitMessage
                                               ? "ERROR. Vendor ID should be have a 16-bit value!"
                                               : "ERROR. Vendor ID should be in hex format!"));
      // The form holds a valid product ID, 0x7A31, so a 0 here shows that the conversion ended at
      // the vendor ID.
      EXPECT_EQ(record_.ProductID, 0);  // nothing after the failed check
    }
  }
}

TEST_F(ConversionTest, ProductIdentifierTexts) {
  for (const IdentifierCase& c : kIdentifierCases) {
    SCOPED_TRACE(ToUtf8(c.text));
    Reset();
    form_->SetText(ids::kProductId, c.text);
    EXPECT_EQ(FromForm(), c.value.has_value());
    // Checked for refused rows too: a conversion that returns false can leave the record partly
    // filled, here with the vendor ID from the default form.
    EXPECT_EQ(record_.VendorID, 0x3C5A);  // filled before the product's check
    if (c.value) {
      EXPECT_EQ(record_.ProductID, *c.value);
      EXPECT_THAT(PaneLines(), IsEmpty());
    } else {
      EXPECT_THAT(PaneLines(), ElementsAre(c.sixteenBitMessage
                                               ? "ERROR. Product ID should be have a 16-bit value!"
                                               : "ERROR. Product ID should be in hex format!"));
    }
  }
}

// Five fields are wrong at once, yet one line comes out: the conversion returns at its first
// failed check, and the vendor ID comes before the other four.
TEST_F(ConversionTest, OnlyTheFirstProblemIsReported) {
  form_->SetText(ids::kVendorId, u"1234");
  form_->SetText(ids::kProductId, u"");
  form_->SetText(ids::kSerialNumber, u"");
  form_->SetText(ids::kMaxPower, u"5000");
  form_->SetText(ids::kInterval, u"0");
  EXPECT_FALSE(FromForm());
  EXPECT_THAT(PaneLines(), ElementsAre("ERROR. Vendor ID should be in hex format!"));
}

struct TextCase {
  std::u16string manufacturer, description, serialNumber;
  std::string message;  // empty: accepted
};

// The result has times * unit.size() units, which matters for a surrogate pair: eight times
// U+1F600 is 16 units. A count of zero or less gives an empty string.
std::u16string Repeat(std::u16string_view unit, int times) {
  std::u16string s;
  for (int i = 0; i < times; ++i) s += unit;
  return s;
}

// The checks run in the order serial number, description, manufacturer, and each accepts 1 up to
// its maximum. The number in a message is the count of UTF-16 units. Eight characters beyond the
// BMP make 16 and are refused as a manufacturer, while seven of them and an "m" make 15 and pass.
TEST_F(ConversionTest, StringLengthsInUtf16Units) {
  const std::string serial =
      "ERROR. Serial Number should have a maximum of 15 bytes and minimum of 1 byte! Input has ";
  const std::string description =
      "ERROR. Description should have a maximum of 31 bytes and minimum of 1 byte! Input has ";
  const std::string manufacturer =
      "ERROR. Manufacturer should have a maximum of 15 bytes and minimum of 1 byte! Input has ";
  const TextCase cases[] = {
      // The serial number is checked first, even when the description is too long as well.
      {u"TORV", Repeat(u"d", 32), Repeat(u"s", 16), serial + "16 bytes!"},
      {u"TORV", Repeat(u"d", 32), u"1", description + "32 bytes!"},
      {u"TORV", u"", u"1", description + "0 bytes!"},
      {u"", u"Bridge", u"", serial + "0 bytes!"},
      {u"", u"Bridge", u"1", manufacturer + "0 bytes!"},
      {Repeat(u"m", 16), u"Bridge", u"1", manufacturer + "16 bytes!"},
      // A character beyond the BMP is two units.
      {Repeat(u"\U0001F600", 8), u"Bridge", u"1", manufacturer + "16 bytes!"},
      {Repeat(u"\U0001F600", 7) + u"m", u"Bridge", u"1", ""},
      {Repeat(u"m", 15), Repeat(u"d", 31), Repeat(u"s", 15), ""},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.message);
    Reset();
    form_->SetText(ids::kManufacturer, c.manufacturer);
    form_->SetText(ids::kDescription, c.description);
    form_->SetText(ids::kSerialNumber, c.serialNumber);
    EXPECT_EQ(FromForm(), c.message.empty());
    if (c.message.empty()) {
      EXPECT_THAT(PaneLines(), IsEmpty());
      // Reading the texts back out of the record shows that accepted strings survive the encoding
      // whole, surrogate pairs included.
      const DescriptorTexts texts = ReadStringDescriptors(record_);
      EXPECT_EQ(texts.manufacturer, c.manufacturer);
      EXPECT_EQ(texts.description, c.description);
      EXPECT_EQ(texts.serialNumber, c.serialNumber);
    } else {
      EXPECT_THAT(PaneLines(), ElementsAre(c.message));
    }
  }
}

// A descriptor takes two header bytes and two for each unit: 32 for the manufacturer, 64 for the
// description and 32 for the serial number, together 128. They occupy offsets 4 to 131.
TEST_F(ConversionTest, LongestTextsFillTheDescriptorAreaToItsLastByte) {
  form_->SetText(ids::kManufacturer, Repeat(u"m", 15));
  form_->SetText(ids::kDescription, Repeat(u"d", 31));
  form_->SetText(ids::kSerialNumber, Repeat(u"s", 15));
  ASSERT_TRUE(FromForm());
  const ChipConfigurationBytes bytes = Serialize(record_);
  EXPECT_EQ(bytes[130], 's');  // the last unit of the serial number ends at offset 131
  EXPECT_EQ(bytes[131], 0);
  // The first byte behind the descriptors keeps its own value; a write one byte too long would
  // replace it.
  EXPECT_EQ(bytes[132], 9);
}

TEST_F(ConversionTest, CharactersAreLeftToTheCheckForSetting) {
  form_->SetText(ids::kManufacturer, u"TO,RV");
  // The conversion checks the length of a text but not its characters, so a true result does not
  // yet mean that the record passes CheckForSetting.
  ASSERT_TRUE(FromForm());
  EXPECT_FALSE(CheckForSetting(record_));  // refused later, by the library
}

// The accepted range is 0 to 900, both ends included. Leading blanks and a plus sign are allowed
// and reading stops at the first character that is not a digit, so "96mA" gives 96. A text without
// digits gets the same message as a number out of range.
TEST_F(ConversionTest, MaximumPower) {
  struct Case {
    std::u16string text;
    std::optional<int> value;
  };
  // The negative row beyond int matters as much as the positive one: -4294967296 is -2^32, which
  // would wrap to 0 and so land inside the range.
  const Case cases[] = {
      {u"0", 0},
      {u"900", 900},
      {u"96mA", 96},
      {u" +12", 12},
      {u"901", std::nullopt},
      {u"-1", std::nullopt},
      {u"", std::nullopt},
      {u"mA", std::nullopt},
      {u"-", std::nullopt},
      // Beyond int: refused, never wrapped round into range (2^32 + 1 would wrap to 1).
      {u"4294967297", std::nullopt},
      {u"-4294967296", std::nullopt},
      {u"99999999999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.text));
    Reset();
    form_->SetText(ids::kMaxPower, c.text);
    EXPECT_EQ(FromForm(), c.value.has_value());
    if (c.value) {
      EXPECT_EQ(record_.PowerConsumption, *c.value);
      EXPECT_THAT(PaneLines(), IsEmpty());
    } else {
      EXPECT_THAT(PaneLines(), ElementsAre("ERROR. Power consumption should not exceed 900 mA!"));
    }
  }
}

TEST_F(ConversionTest, PowerAttributes) {
  form_->SetChecked(ids::kSelfPowered, false);
  form_->SetChecked(ids::kBusPowered, true);
  form_->SetChecked(ids::kRemoteWakeup, false);
  ASSERT_TRUE(FromForm());
  // Bit 7 is set in both results, as USB requires of this attribute byte. With self-powered and
  // remote wakeup off nothing else is added.
  EXPECT_EQ(record_.PowerAttributes, 0x80);
  form_->SetChecked(ids::kSelfPowered, true);
  ASSERT_TRUE(FromForm());
  // Self-powered adds bit 6: 0x80 | 0x40 = 0xC0. The test does not clear kBusPowered before this
  // conversion.
  EXPECT_EQ(record_.PowerAttributes, 0xC0);
}

TEST_F(ConversionTest, ChannelConfigurationUnder190Mode) {
  struct Case {
    int mode, channels;
    int expected;  // ChannelConfig, and what the list shows afterwards
  };
  const Case cases[] = {
      {0, 1, 2},             // "190 Mode" with "2 Channels": switched to "1 Channel"
      {0, 0, 2}, {0, 3, 3},  // "1 OUT Pipe" stands
      {0, 4, 4}, {1, 1, 1},  // "800 Mode" takes every layout
      {1, 0, 0}, {1, 4, 4},  // "800 Mode" with "1 IN Pipe": written as shown, never reset to 0
  };
  // No Reset is needed, since each row sets both lists and the log is not examined.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.mode << "/" << c.channels);
    form_->Select(ids::kFifoMode, c.mode);
    form_->Select(ids::kChannelConfig, c.channels);
    ASSERT_TRUE(FromForm());
    EXPECT_EQ(record_.FIFOMode, c.mode);
    EXPECT_EQ(record_.ChannelConfig, c.expected);
    // The conversion also writes to the form: when mode 0 replaces layout 0 or 1 by 2, the list is
    // moved to 2 as well, so that the window shows what the record holds.
    EXPECT_EQ(form_->Position(ids::kChannelConfig), c.expected);
  }
}

TEST_F(ConversionTest, ListsWithoutASelection) {
  // A read record with codes the lists lack leaves them without a selection.
  ChipConfiguration read = DefaultConfiguration();
  // 7, 2 and 9 are past the end of their lists, so SaveDataToUI finds no item to select.
  read.FIFOClock = 7;
  read.FIFOMode = 2;
  read.ChannelConfig = 9;
  SaveDataToUI(*form_, &read, 0x0103);
  EXPECT_EQ(form_->Position(ids::kFifoClock), -1);
  EXPECT_EQ(form_->Position(ids::kFifoMode), -1);
  EXPECT_EQ(form_->Position(ids::kChannelConfig), -1);
  ASSERT_TRUE(FromForm());
  // A list without a selection still converts, with a fixed value for each field. For the clock
  // that is 1, although the opening form selects position 0.
  EXPECT_EQ(record_.FIFOClock, 1);
  EXPECT_EQ(record_.FIFOMode, 1);
  EXPECT_EQ(record_.ChannelConfig, 0);
  // Under mode 1 the layout needs no correction, so the channel list is left empty.
  EXPECT_EQ(form_->Position(ids::kChannelConfig), -1);

  read.FIFOMode = 0;  // "190 Mode" shown, channel list still empty
  SaveDataToUI(*form_, &read, 0x0103);
  ASSERT_TRUE(FromForm());
  EXPECT_EQ(record_.FIFOMode, 0);
  // The missing selection ends as position 0 does under mode 0: the layout becomes 2, and this
  // time the list is given a selection too.
  EXPECT_EQ(record_.ChannelConfig, 2);
  EXPECT_EQ(form_->Position(ids::kChannelConfig), 2);
}

TEST_F(ConversionTest, BatteryChargingPairsMustDiffer) {
  form_->SetChecked(ids::kBatteryCharging, true);
  form_->Select(ids::kPinDcp, 0);  // the same as Default
  EXPECT_FALSE(FromForm());
  // The error is the only line: the configuration value is not logged for pairs that were refused.
  EXPECT_THAT(
      PaneLines(),
      ElementsAre("ERROR. Battery Charging Pin Configuration should be unique for each type!"));

  Reset();
  form_->Select(ids::kPinDcp, 0);  // charging off: the lists are not looked at
  ASSERT_TRUE(FromForm());
  // With charging off the field is written as 0, whatever the four lists show.
  EXPECT_EQ(record_.BCGPIOPinConfig, 0);
  EXPECT_THAT(PaneLines(), IsEmpty());

  Reset();
  form_->SetChecked(ids::kBatteryCharging, true);
  form_->Select(ids::kPinDcp, 0);
  form_->Select(ids::kPinCdp, 1);
  form_->Select(ids::kPinSdp, 2);
  form_->Select(ids::kPinDefault, 3);
  ASSERT_TRUE(FromForm());
  // Positions 0, 1, 2, 3 from DCP down to Default are 00 01 10 11, which is 0x1B, the reverse of
  // the default order.
  EXPECT_EQ(record_.BCGPIOPinConfig, 0x1B);
  EXPECT_THAT(PaneLines(), ElementsAre("BatteryChargingGPIOConfig: 0x1B"));
}

// Bit 1 (0x0002) stands for the ignore-underrun box and bits 6 to 9 (0x03C0) for the bus width
// option, which together give 0x03C2. The maximum packet option adds no bit of its own.
TEST_F(ConversionTest, SessionCloseBitsNeedIgnoreUnderrun) {
  struct Case {
    bool ignoreUnderrun, onBusWidth, onMaxPacket;
    std::uint16_t features;
  };
  const Case cases[] = {
      {true, true, false, 0x03C2},
      {true, false, true, 0x0002},
      {false, true, false, 0x0000},  // 1066 is read but counts only with 1006
      {false, false, false, 0x0000},
  };
  // The record is not cleared between rows, so the second row also shows that bits 6 to 9 left by
  // the first are removed: the feature field is built anew at each conversion.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.ignoreUnderrun << c.onBusWidth);
    form_->SetChecked(ids::kIgnoreSessionUnderrun, c.ignoreUnderrun);
    form_->SetChecked(ids::kOnBusWidth, c.onBusWidth);  // disabled, and read all the same
    form_->SetChecked(ids::kOnMaxPacketSize, c.onMaxPacket);
    ASSERT_TRUE(FromForm());
    EXPECT_EQ(record_.OptionalFeatureSupport, c.features);
  }
}

// Channels 1 to 4 use bits 2 to 5. Channels 1 and 3 give 0x04 + 0x10 = 0x14, and channels 2 and 4
// add 0x08 + 0x20 to reach 0x3C.
TEST_F(ConversionTest, NotificationBits) {
  form_->SetChecked(ids::kNotificationCh1, true);
  form_->SetChecked(ids::kNotificationCh3, true);
  ASSERT_TRUE(FromForm());
  EXPECT_EQ(record_.OptionalFeatureSupport, 0x0014);
  form_->SetChecked(ids::kNotificationCh2, true);
  form_->SetChecked(ids::kNotificationCh4, true);
  ASSERT_TRUE(FromForm());
  EXPECT_EQ(record_.OptionalFeatureSupport, 0x003C);
}

TEST_F(ConversionTest, DriveStrengths) {
  form_->Select(ids::kFifoDataStrength, 1);
  form_->Select(ids::kFifoClockStrength, 3);
  form_->Select(ids::kGpio0Strength, 2);
  form_->Select(ids::kGpio1Strength, 1);
  ASSERT_TRUE(FromForm());
  // The data strength 1 sits in bits 0 and 1 and the clock strength 3 in bits 4 and 5, giving
  // 0x31. The remaining 0x00010800 does not come from these lists.
  EXPECT_EQ(record_.MSIOControl, 0x00010831u);
  // GPIO0 uses bits 8 and 9, GPIO1 bits 10 and 11: 2 << 8 is 0x200, 1 << 10 is 0x400, together
  // 0x600.
  EXPECT_EQ(record_.GPIOControl, 0x00000600u);
}

// Both ends of 1 to 16 are accepted and both neighbours, 0 and 17, refused. As for the power,
// 4294967297 must not wrap to the valid value 1.
TEST_F(ConversionTest, InterruptInterval) {
  struct Case {
    std::u16string text;
    std::optional<int> value;
  };
  const Case cases[] = {
      {u"1", 1},
      {u"16", 16},
      {u" 5", 5},
      {u"0", std::nullopt},
      {u"17", std::nullopt},
      {u"-3", std::nullopt},
      {u"", std::nullopt},
      {u"x", std::nullopt},
      {u"4294967297", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.text));
    Reset();
    form_->SetText(ids::kInterval, c.text);  // disabled on the default form, read all the same
    EXPECT_EQ(FromForm(), c.value.has_value());
    if (c.value) {
      EXPECT_EQ(record_.bInterval, *c.value);
      EXPECT_THAT(PaneLines(), IsEmpty());
    } else {
      EXPECT_THAT(PaneLines(),
                  ElementsAre("bInterval ERROR. Invalid input. Valid range is 1 - 16. "));
    }
  }
}

// A record that uses every field the form shows, with values unlike the defaults.
ChipConfiguration FullRecord() {
  ChipConfiguration r;
  // Fields not set below stay 0. The round-trip test relies on this, because it expects the
  // conversion to write 0 for those the form does not carry.
  ZeroFill(r);
  r.VendorID = 0xABCD;
  r.ProductID = 0x0012;
  // EXPECT instead of ASSERT, since a fatal assertion returns without a value and does not compile
  // in a function that returns one.
  EXPECT_TRUE(BuildStringDescriptors(r, u"Acme", u"Widget \u00c4", u"SN42"));
  r.bInterval = 12;
  r.PowerAttributes = 0xA0;  // bus-powered, remote wakeup
  r.PowerConsumption = 500;
  r.FIFOClock = 1;
  r.FIFOMode = 0;
  // Has to be a layout that mode 0 leaves alone. With 0 or 1 the conversion would write 2, and the
  // record would not come back unchanged.
  r.ChannelConfig = 4;
  // Bits 0 to 9, the ones the form's boxes and options stand for. Bit 0 turns charging on, so the
  // pairs below must all differ or the conversion refuses the record.
  r.OptionalFeatureSupport = 0x03FF;
  r.BCGPIOPinConfig = 0x1B;
  r.MSIOControl = 0x00010832;
  r.GPIOControl = 0x00000900;
  return r;
}

TEST_F(ConversionTest, RecordShownAndWrittenBackUnchanged) {
  ChipConfiguration read = FullRecord();
  // Copied before the changes below, which must not come back from the form.
  const ChipConfiguration expected = read;
  // Fields the form does not carry are written with their fixed values.
  read.Reserved = 7;
  read.FlashEEPROMDetection = 0x1C;
  read.OptionalFeatureSupport |= 0xF000;
  read.MSIOControl |= 0xFF000000;
  read.GPIOControl |= 0x000000FF;
  SaveDataToUI(*form_, &read, 0x0103);
  // Checked before FromForm, which adds a line of its own.
  EXPECT_THAT(StdoutLines(), ElementsAre("SaveDataToUI"));

  EXPECT_EQ(form_->Text(ids::kVendorId), u"0xABCD");
  EXPECT_EQ(form_->Text(ids::kProductId), u"0x0012");
  EXPECT_EQ(form_->Text(ids::kDescription), u"Widget \u00c4");
  EXPECT_EQ(form_->Text(ids::kMaxPower), u"500");
  EXPECT_TRUE(form_->Checked(ids::kBusPowered));
  EXPECT_FALSE(form_->Checked(ids::kSelfPowered));
  EXPECT_EQ(form_->Position(ids::kFifoDataStrength), 2);
  EXPECT_EQ(form_->Position(ids::kFifoClockStrength), 3);
  EXPECT_EQ(form_->Position(ids::kGpio0Strength), 1);
  EXPECT_EQ(form_->Position(ids::kGpio1Strength), 2);
  EXPECT_EQ(form_->Position(ids::kPinDcp), 0);
  EXPECT_EQ(form_->Position(ids::kPinDefault), 3);
  EXPECT_TRUE(form_->Enabled(ids::kPinSdp));
  EXPECT_EQ(form_->Text(ids::kInterval), u"12");

  ASSERT_TRUE(FromForm());
  // Compared with the copy, not with read: the extra bits set above are dropped on the way through
  // the form.
  EXPECT_EQ(Serialize(record_), Serialize(expected));
}

TEST_F(ConversionTest, ChargingOffKeepsThePairSelectionsAndDisablesThem) {
  ChipConfiguration read = FullRecord();
  // The pin byte stays 0x1B while charging is off, so the checks below can tell whether it was
  // shown.
  read.OptionalFeatureSupport = 0;
  SaveDataToUI(*form_, &read, 0x0103);
  EXPECT_FALSE(form_->Checked(ids::kBatteryCharging));
  EXPECT_EQ(form_->Position(ids::kPinDcp), 3);  // the defaults, not the record's 0x1B
  EXPECT_EQ(form_->Position(ids::kPinCdp), 2);
  EXPECT_EQ(form_->Position(ids::kPinSdp), 1);
  EXPECT_EQ(form_->Position(ids::kPinDefault), 0);
  for (const int id : {ids::kPinDcp, ids::kPinCdp, ids::kPinSdp, ids::kPinDefault}) {
    EXPECT_FALSE(form_->Enabled(id)) << id;
  }
}

TEST_F(ConversionTest, DescriptorTextEndsAtItsFirstZeroUnit) {
  ChipConfiguration read = DefaultConfiguration();
  // A descriptor's units begin after two header bytes, so unit number 2, counted from zero, is at
  // 2 + 2 * 2 = 6 and 7.
  read.StringDescriptors[6] = 0;  // the manufacturer's third unit ("TO\0V")
  read.StringDescriptors[7] = 0;
  SaveDataToUI(*form_, &read, 0x0103);
  EXPECT_EQ(form_->Text(ids::kManufacturer), u"TO");
  // The next descriptor is still found, so its place follows from the manufacturer's length byte
  // and not from where the text ends.
  EXPECT_EQ(form_->Text(ids::kDescription), u"TORV SuperSpeed-FIFO Bridge");
}

TEST_F(ConversionTest, ReadIntervalZeroIsShownAndWrittenAsNine) {
  ChipConfiguration read = DefaultConfiguration();
  read.bInterval = 0;
  // A text other than the default "9", so that the 9 expected below can only come from
  // SaveDataToUI.
  form_->SetText(ids::kInterval, u"3");
  SaveDataToUI(*form_, &read, 0x0103);
  // SaveDataToUI changes the record it is given, not just the form. A caller that still needs the
  // value as read must keep a copy.
  EXPECT_EQ(read.bInterval, 9);
  EXPECT_EQ(form_->Text(ids::kInterval), u"9");
  ASSERT_TRUE(FromForm());
  EXPECT_EQ(record_.bInterval, 9);
}

// The limit lies between 0x0102 and 0x0103. Older firmware leaves the interval and the bus width
// option disabled and shows maximum packet size as the choice even for 0x03C2; newer firmware
// shows the same bits as bus width.
TEST_F(ConversionTest, FirmwareVersionDecidesIntervalAndBusWidthOption) {
  struct Case {
    std::uint32_t firmware;
    std::uint16_t features;
    bool intervalEnabled;
    bool maxPacketChecked, maxPacketEnabled, busWidthChecked, busWidthEnabled;
  };
  const Case cases[] = {
      {0x0102, 0x03C2, false, true, true, false, false},
      {0x0103, 0x03C2, true, false, true, true, true},
      {0x0103, 0x0042, true, false, true, true, true},  // any of bits 6 to 9
      {0x0103, 0x0002, true, true, true, false, true},
      {0x0000, 0x0002, false, true, true, false, false},
      {0xFFFFFFFF, 0x0002, true, true, true, false, true},  // compared unsigned
  };
  // The form is carried from row to row, so a row must also undo the previous one: firmware 0x0000
  // has to disable what 0x0103 had enabled.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.firmware << " " << c.features);
    ChipConfiguration read = DefaultConfiguration();
    read.OptionalFeatureSupport = c.features;
    SaveDataToUI(*form_, &read, c.firmware);
    EXPECT_TRUE(form_->Checked(ids::kIgnoreSessionUnderrun));
    EXPECT_EQ(form_->Enabled(ids::kInterval), c.intervalEnabled);
    EXPECT_EQ(form_->Checked(ids::kOnMaxPacketSize), c.maxPacketChecked);
    EXPECT_EQ(form_->Enabled(ids::kOnMaxPacketSize), c.maxPacketEnabled);
    EXPECT_EQ(form_->Checked(ids::kOnBusWidth), c.busWidthChecked);
    EXPECT_EQ(form_->Enabled(ids::kOnBusWidth), c.busWidthEnabled);
  }
}

TEST_F(ConversionTest, IgnoreUnderrunClearDisablesBothOptionsAndKeepsTheirChecks) {
  // Sets a check and enables both options first, states the default form does not have, so that
  // what SaveDataToUI changes and what it leaves can be told apart.
  form_->SetChecked(ids::kOnBusWidth, true);
  form_->Enable(ids::kOnBusWidth, true);
  form_->Enable(ids::kOnMaxPacketSize, true);
  ChipConfiguration read = DefaultConfiguration();
  read.OptionalFeatureSupport = 0x03C0;  // bits 6 to 9 without bit 1
  SaveDataToUI(*form_, &read, 0x0103);
  EXPECT_FALSE(form_->Checked(ids::kIgnoreSessionUnderrun));
  EXPECT_TRUE(form_->Checked(ids::kOnBusWidth));
  EXPECT_FALSE(form_->Checked(ids::kOnMaxPacketSize));
  EXPECT_FALSE(form_->Enabled(ids::kOnBusWidth));
  EXPECT_FALSE(form_->Enabled(ids::kOnMaxPacketSize));
  EXPECT_TRUE(form_->Enabled(ids::kInterval));
}

TEST(ConversionWithoutLogger, ChecksDoNotDependOnTheLogger) {
  // Holds only if each earlier test has removed its logger, which LoggedTest does in TearDown.
  ASSERT_EQ(g_pLogger, nullptr);
  InMemoryForm form;
  LoadDefaults(form);
  ChipConfiguration record;
  ZeroFill(record);
  EXPECT_TRUE(SaveDataFromUI(form, &record));
  form.SetText(ids::kSerialNumber, u"");
  // The refusal has a message to report and no logger to take it; the result must come back all
  // the same.
  EXPECT_FALSE(SaveDataFromUI(form, &record));
  ChipConfiguration read = DefaultConfiguration();
  SaveDataToUI(form, &read, 0);
  EXPECT_EQ(form.Text(ids::kSerialNumber), u"000000000001");
}

// The command line checks a record with the form's rules without a form: for each record, those
// rules and the window's conversion of the record as the form shows it find the same first
// problem, in the same words, and the conversion returns it as its value.
TEST(FormRules, AgreeWithTheWindowsConversion) {
  // Builds a default record with one change applied, so that a refusal can be traced to that
  // change.
  const auto with = [](auto change) {
    ChipConfiguration r = DefaultConfiguration();
    change(r);
    return r;
  };
  // Packs the three texts one after another as raw descriptors, with lengths the form's rules
  // refuse as well. Nothing checks the space: the longest set here needs 4 + 66 + 4 = 74 bytes.
  const auto texts = [](std::u16string_view m, std::u16string_view d, std::u16string_view s) {
    ChipConfiguration r = DefaultConfiguration();
    r.StringDescriptors.fill(0);
    std::size_t pos = 0;
    for (const std::u16string_view t : {m, d, s}) {
      r.StringDescriptors[pos] = static_cast<std::uint8_t>(2 + 2 * t.size());
      // 3 is the USB descriptor type for strings; the byte before it counts both header bytes and
      // the text.
      r.StringDescriptors[pos + 1] = 3;
      for (std::size_t i = 0; i < t.size(); ++i) {
        r.StringDescriptors[pos + 2 + 2 * i] = static_cast<std::uint8_t>(t[i]);
        r.StringDescriptors[pos + 3 + 2 * i] = static_cast<std::uint8_t>(t[i] >> 8);
      }
      pos += 2 + 2 * t.size();
    }
    return r;
  };
  const ChipConfiguration records[] = {
      DefaultConfiguration(),
      texts(u"", u"D", u"1"),
      texts(u"M", u"", u""),
      texts(u"M", u"D", u"0123456789ABCDEF"),
      texts(u"M", std::u16string(32, u'd'), u"1"),
      with([](ChipConfiguration& r) { r.StringDescriptors.fill(0); }),
      with([](ChipConfiguration& r) { r.PowerConsumption = 900; }),
      with([](ChipConfiguration& r) { r.PowerConsumption = 901; }),
      with([](ChipConfiguration& r) {
        r.OptionalFeatureSupport = kBatteryChargingEnabled;
        r.BCGPIOPinConfig = 0xE4;
      }),
      with([](ChipConfiguration& r) {
        r.OptionalFeatureSupport = kBatteryChargingEnabled;
        r.BCGPIOPinConfig = 0xE0;  // SDP and Default both 00
      }),
      with([](ChipConfiguration& r) { r.BCGPIOPinConfig = 0xFF; }),  // charging off: ignored
      with([](ChipConfiguration& r) { r.bInterval = 0; }),
      with([](ChipConfiguration& r) { r.bInterval = 16; }),
      with([](ChipConfiguration& r) { r.bInterval = 17; }),
      with([](ChipConfiguration& r) {
        r.bInterval = 200;
        r.PowerConsumption = 1000;
      }),
  };
  // Counted because agreement alone would also hold if neither side refused anything.
  int refused = 0;
  for (const ChipConfiguration& record : records) {
    InMemoryForm form;
    LoadDefaultsToUI(form);
    // A copy, since SaveDataToUI turns an interval of 0 into 9 and the rules below must judge the
    // record as it was. That record counts as accepted on both sides.
    ChipConfiguration shown = record;
    SaveDataToUI(form, &shown, kNewerFirmwareAbove + 1);
    ChipConfiguration rebuilt;
    ZeroFill(rebuilt);
    const FormConversion converted = ConvertFormToRecord(form, rebuilt);
    const std::optional<std::string> rules = FormRuleProblem(record);
    const std::string dump = RecordHex(Serialize(record), HexLayout::OneLine);
    // Fatal, because error() below may be read only when the conversion has failed, which this
    // equality ties to the rules having found a problem.
    ASSERT_EQ(converted.has_value(), !rules.has_value()) << dump;
    if (rules) {
      EXPECT_EQ(converted.error(), *rules) << dump;
      ++refused;
    }
  }
  EXPECT_EQ(refused, 9);  // five of texts, one of power, one of pairs, two of intervals
}

}  // namespace
}  // namespace kl80x
