// SPDX-License-Identifier: MIT
#include "kl80x/cli/config_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace kl80x::cli {
namespace {

using ::testing::HasSubstr;

// The checks below read a refusal from `error`: these take the codec's result apart that way.
template <class T>
std::optional<T> Take(tl::expected<T, CodecError> result, CodecError& error) {
  // On success the error is overwritten with an empty one, so a CodecError reused across calls
  // holds only the outcome of the last one. This has to come before the move below, while result
  // is still intact.
  error = result ? CodecError{} : result.error();
  if (!result) return std::nullopt;
  return *std::move(result);
}
// The wrappers share the codec's names, so each call inside them must stay qualified. An
// unqualified name finds the wrapper in the unnamed namespace first, while cli:: finds the
// function declared directly in that namespace.
std::optional<ChipConfiguration> DecodeJson(std::string_view text, const ChipConfiguration& base,
                                            CodecError& error) {
  return Take(cli::DecodeJson(text, base), error);
}
// With format left empty the codec decides the form from the content, and a value forces it. The
// error comes third here, ahead of the two optional arguments, so most tests can leave those out.
std::optional<ChipConfiguration> DecodeConfiguration(std::string_view content,
                                                     const ChipConfiguration& base,
                                                     CodecError& error,
                                                     FileFormat* detected = nullptr,
                                                     std::optional<FileFormat> format = {}) {
  return Take(cli::DecodeConfiguration(content, base, detected, format), error);
}
std::optional<Override> ParseOverride(std::string_view assignment, CodecError& error) {
  return Take(cli::ParseOverride(assignment), error);
}
// The record is assigned only once the whole list has been accepted. After a refusal the caller's
// record is as it was and error holds the reason.
bool ApplyOverrides(ChipConfiguration& record, const std::vector<Override>& overrides,
                    CodecError& error) {
  const auto changed = Take(cli::ApplyOverrides(record, overrides), error);
  if (changed) record = *changed;
  return changed.has_value();
}

// A base whose every byte differs from the records below, so that a field the decoder fails to
// read shows up as a difference.
ChipConfiguration FilledBase() {
  ChipConfigurationBytes bytes;
  bytes.fill(0xEE);
  return Deserialize(bytes);
}

// The texts go in the order manufacturer, description, serial number. A text that does not fit is
// recorded as a failure but does not stop the test, since the ASSERT macros cannot be used in a
// function that returns a value.
ChipConfiguration WithTexts(std::u16string_view m, std::u16string_view d, std::u16string_view s) {
  ChipConfiguration r = DefaultConfiguration();
  EXPECT_TRUE(BuildStringDescriptors(r, m, d, s));
  return r;
}

// The record is made by a function, so it is built inside the loop of the test. The name labels a
// failure, as the records themselves are hard to tell apart in the output.
struct RoundTrip {
  const char* name;
  std::function<ChipConfiguration()> make;
};

TEST(ConfigJson, EveryRecordRoundTripsByteForByte) {
  const RoundTrip cases[] = {
      {"default", [] { return DefaultConfiguration(); }},
      {"every field changed",
       [] {
         ChipConfiguration r = WithTexts(u"Acme", u"Widget 2000 bridge", u"SN123");
         r.VendorID = 0x1234;
         r.ProductID = 0xABCD;
         r.bInterval = 16;
         r.PowerAttributes = 0x80;
         r.PowerConsumption = 500;
         r.FIFOClock = 1;
         r.FIFOMode = 0;
         r.ChannelConfig = 4;
         // 0x03FF sets bits 0 to 9, the ones that have names of their own in the file. The next
         // case sets 0xFC00, exactly the other six, so the two cases cover the whole field between
         // them.
         r.OptionalFeatureSupport = 0x03FF;
         r.BCGPIOPinConfig = 0xE4;
         r.FlashEEPROMDetection = 0x30;
         // The sum is 0x00010823. The 0x00010800 part has no names of its own: a test further down
         // gives the same value under "Other bits".
         r.MSIOControl = 0x00010800 | 0x3 | 0x20;
         r.GPIOControl = 0x0100 | 0x0C00;
         return r;
       }},
      {"reserved bytes and unnamed bits non-zero",
       [] {
         ChipConfiguration r = DefaultConfiguration();
         r.Reserved = 0xA5;
         r.PowerAttributes = 0x1F;
         r.OptionalFeatureSupport = 0xFC00;
         r.FlashEEPROMDetection = 0xFF;
         r.MSIOControl = 0xFFFFFFFF;
         r.GPIOControl = 0xFFFFFFFF;
         r.bInterval = 0;
         return r;
       }},
      {"texts of maximal length",
       [] {
         // The lengths are 15, 31 and 15, together 61 UTF-16 units or 122 bytes. With the two-byte
         // header of each of the three USB string descriptors that makes 128, the full size of the
         // descriptor area.
         return WithTexts(u"ABCDEFGHIJKLMNO", u"abcdefghijklmnopqrstuvwxyz01234",
                          u"123456789012345");
       }},
      {"texts beyond Latin-1 and outside the BMP",
       [] { return WithTexts(u"\u03A9mega", u"\U0001F600 bridge", u"S\u00E9rie"); }},
      {"codes outside their lists",
       [] {
         // None of these three codes has a list text, so the file has to carry them as plain
         // numbers. 255 is also the largest value that a one-byte code can take.
         ChipConfiguration r = DefaultConfiguration();
         r.FIFOClock = 7;
         r.FIFOMode = 255;
         r.ChannelConfig = 9;
         return r;
       }},
      {"an all-zero record", [] { return ChipConfiguration{}; }},
      {"descriptor area the texts cannot carry",
       [] {
         ChipConfiguration r = DefaultConfiguration();
         // The bytes start 11, 48, 85 and wrap at 256, for example 14 at index 7. They do not form
         // three descriptors, so the record survives only if the file carries the area as raw hex
         // digits.
         for (std::size_t i = 0; i < r.StringDescriptors.size(); ++i)
           r.StringDescriptors[i] = static_cast<std::uint8_t>(i * 37 + 11);
         return r;
       }},
      {"garbage after the third descriptor",
       [] {
         ChipConfiguration r = DefaultConfiguration();
         // The default texts have 4, 27 and 12 characters, which with their headers take 92 of the
         // 128 bytes. Index 127 is the last byte, far behind them, and a file holding just the
         // three texts would lose it.
         r.StringDescriptors[127] = 0x42;
         return r;
       }},
  };
  for (const RoundTrip& c : cases) {
    const ChipConfiguration record = c.make();
    const std::string json = EncodeJson(record);
    CodecError error;
    const auto decoded = DecodeJson(json, FilledBase(), error);
    // This has to be an ASSERT because the next line dereferences the result. It ends the whole
    // test, so the cases after a refused one do not run.
    ASSERT_TRUE(decoded.has_value()) << c.name << ": " << error.Text() << "\n" << json;
    EXPECT_EQ(Serialize(*decoded), Serialize(record)) << c.name << "\n" << json;

    // No format is given for the hex and binary forms, so both also check that the form is
    // recognised from the content alone.
    const auto fromHex = DecodeConfiguration(EncodeHex(record), FilledBase(), error);
    ASSERT_TRUE(fromHex.has_value()) << c.name;
    EXPECT_EQ(Serialize(*fromHex), Serialize(record)) << c.name;

    const ChipConfigurationBytes bytes = Serialize(record);
    // Starts as a form other than the expected one, so the check for Binary passes only if the
    // decoder has written to it.
    FileFormat format = FileFormat::Json;
    const auto fromBinary =
        DecodeConfiguration(std::string(bytes.begin(), bytes.end()), FilledBase(), error, &format);
    ASSERT_TRUE(fromBinary.has_value()) << c.name;
    EXPECT_EQ(format, FileFormat::Binary) << c.name;
    EXPECT_EQ(Serialize(*fromBinary), bytes) << c.name;
  }
}

TEST(ConfigJson, FileUsesTheReportsNamesAndTheListTexts) {
  // The substrings include the quotes, the colon and the space after it, so a change of layout
  // fails here just as a renamed key does.
  const std::string json = EncodeJson(DefaultConfiguration());
  for (const char* expected :
       {R"("format": "kl80x-configuration")", R"("version": 1)", R"("VendorID": "0x3C5A")",
        R"("Serial Number": "000000000001")", R"("FIFOClock": "100 MHz")",
        R"("FIFOMode": "800 Mode")", R"("ChannelConfig": "4 Channels")", R"("FIFO Data": "50 Ohm")",
        R"("Self-powered": true)", R"("bInterval": 9)"}) {
    EXPECT_THAT(json, HasSubstr(expected));
  }
  // The default texts carry the whole descriptor area, so the raw key must be absent. A file with
  // both the raw key and a text would be refused when it is read back.
  EXPECT_THAT(json, ::testing::Not(HasSubstr("StringDescriptors")));
}

TEST(ConfigJson, PartialFileKeepsTheRestOfItsBase) {
  const ChipConfiguration base = WithTexts(u"Acme", u"Widget", u"OLD1");
  CodecError error;
  const auto r = DecodeJson(
      R"({"format": "kl80x-configuration", "version": 1, "Serial Number": "NEW2",
          "OptionalFeatureSupport": {"NotificationEnabled": [true, false, false, true]}})",
      base, error);
  ASSERT_TRUE(r.has_value()) << error.Text();
  const DescriptorTexts texts = ReadStringDescriptors(*r);
  EXPECT_EQ(texts.manufacturer, u"Acme");
  EXPECT_EQ(texts.description, u"Widget");
  EXPECT_EQ(texts.serialNumber, u"NEW2");
  // The four booleans take bits 2 to 5 in order. The first and the last are true, which gives 0x04
  // + 0x20 = 0x24.
  EXPECT_EQ(r->OptionalFeatureSupport, 0x0024);
  // The expected record is built from scratch with the new serial number. Comparing all bytes
  // shows that replacing one text leaves the same descriptor area as writing all three, and that
  // no other field has moved.
  ChipConfiguration expected = WithTexts(u"Acme", u"Widget", u"NEW2");
  expected.OptionalFeatureSupport = 0x0024;
  EXPECT_EQ(Serialize(*r), Serialize(expected));
}

struct Malformed {
  const char* content;
  const char* message;  // a part of CodecError::Text()
};

constexpr const char* kHead = R"({"format": "kl80x-configuration", "version": 1, )";

// The body must not be empty, because kHead ends with a comma and an empty body would leave a
// syntax error instead of the fault under test.
std::string Doc(const std::string& body) {
  return kHead + body + "}";
}

TEST(ConfigJson, MalformedFilesAreRefusedWithTheFieldAndWhy) {
  // Each row holds the content and a part of the expected message. The cut-off file has 47
  // characters, so its error lies at column 48, just past the end. 15450 equals 0x3C5A, the
  // default VendorID, yet is refused because the field takes only a hexadecimal text. The eight
  // emoji count as 16 characters because lengths are in UTF-16 units and each one is a surrogate
  // pair.
  const std::string cases[][2] = {
      {"{\"format\": \"kl80x-configuration\",\n  \"version\": 1,\n  \"VendorID\": 0x3C5A\n}",
       "line 3, column"},
      {R"({"format": "kl80x-configuration", "version": 1,)", "line 1, column 48: syntax error"},
      {"hello", "not a configuration: expected a JSON object, 304 hex digits or 152 bytes"},
      {std::string(303, 'A'), "not a configuration"},
      {"[1, 2]", "a configuration file is a JSON object, not an array"},
      {R"({"version": 1})", "format: missing"},
      {R"({"format": "other", "version": 1})", R"(format: "other" is not "kl80x-configuration")"},
      {R"({"format": "kl80x-configuration", "version": 2})", "version: 2 is not a version"},
      {Doc(R"("Colour": "red")"), "Colour: unknown key"},
      {Doc(R"("PowerAttributes": {"Bus-powered": true})"),
       "PowerAttributes.Bus-powered: unknown key"},
      {Doc(R"("PowerConsumption": "96")"),
       "PowerConsumption: expected a whole number, not the text \"96\""},
      {Doc(R"("PowerConsumption": 70000)"), "PowerConsumption: 70000 is out of range (0 to 65535)"},
      {Doc(R"("bInterval": -1)"), "bInterval: -1 is out of range (0 to 255)"},
      {Doc(R"("bInterval": 2.5)"), "bInterval: 2.5 is not a whole number"},
      // Too large for any integer: the parser gives a floating number, still out of range.
      {Doc(R"("bInterval": 99999999999999999999)"), "bInterval: 1e+20 is out of range (0 to 255)"},
      {Doc(R"("bInterval": -3e2)"), "bInterval: -300.0 is out of range (0 to 255)"},
      {Doc(R"("VendorID": "0x1FFFF")"), R"(VendorID: "0x1FFFF" is out of range (at most 0xFFFF))"},
      {Doc(R"("VendorID": 15450)"),
       R"(VendorID: expected a text such as "0x0000", not the number 15450)"},
      {Doc(R"("ProductID": "7A31")"), R"(ProductID: "7A31" is not a hexadecimal text)"},
      {Doc(R"("FIFOMode": "900 Mode")"),
       R"(FIFOMode: "900 Mode" is not one of "190 Mode", "800 Mode")"},
      {Doc(R"("FIFOClock": 256)"), "FIFOClock: 256 is out of range (0 to 255)"},
      {Doc(R"("OptionalFeatureSupport": {"BatteryChargingEnabled": 1})"),
       "OptionalFeatureSupport.BatteryChargingEnabled: expected true or false, not the number 1"},
      {Doc(R"("OptionalFeatureSupport": {"UnderrunDisabled": [true, false, true]})"),
       "OptionalFeatureSupport.UnderrunDisabled: expected four booleans"},
      {Doc(R"("OptionalFeatureSupport": {"Other bits": "0x0001"})"),
       "OptionalFeatureSupport.Other bits: bits 0 to 9 have names of their own"},
      {Doc(R"("MSIOControl": {"FIFO Clock": "20 Ohm"})"),
       R"(MSIOControl.FIFO Clock: "20 Ohm" is not one of "50 Ohm", "35 Ohm", "25 Ohm", "18 Ohm")"},
      {Doc(R"("BCGPIOPinConfig": {"DCP": 3})"), "BCGPIOPinConfig.DCP: expected one of"},
      {Doc(R"("Serial Number": "1234567890123456")"),
       "Serial Number: has 16 characters; it takes 1 to 15"},
      {Doc(R"("Manufacturer": "")"), "Manufacturer: has 0 characters; it takes 1 to 15"},
      {Doc(R"("Serial Number": "\ud83d\ude00\ud83d\ude00\ud83d\ude00\ud83d\ude00\ud83d\ude00\ud83d\ude00\ud83d\ude00\ud83d\ude00")"),
       "Serial Number: has 16 characters"},
      {Doc(R"("Product Description": "a\u0000b")"), "Product Description: contains a NUL"},
      {Doc(R"("Serial Number": 12)"), "Serial Number: expected a text, not the number 12"},
      {Doc(R"("Serial Number": "1", "StringDescriptors": "00")"),
       "StringDescriptors: give either StringDescriptors or the texts"},
      {Doc(R"("StringDescriptors": "0011")"),
       "StringDescriptors: expected 256 hex digits, found 4 characters"},
  };
  for (const auto& [content, message] : cases) {
    CodecError error;
    // Goes through DecodeConfiguration without a format, as some rows, such as "hello" and the 303
    // digits, are refused while the form is still being decided.
    EXPECT_FALSE(DecodeConfiguration(content, DefaultConfiguration(), error).has_value())
        << content;
    EXPECT_THAT(error.Text(), HasSubstr(message)) << content;
  }
}

TEST(ConfigJson, InvalidUtf8IsRefusedAsASyntaxError) {
  CodecError error;
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is an opening parenthesis and not a
  // continuation byte.
  EXPECT_FALSE(DecodeJson(Doc("\"Manufacturer\": \"\xC3\x28\""), DefaultConfiguration(), error));
  EXPECT_EQ(error.line, 1);
  EXPECT_GT(error.column, 1);
}

// Found by the cli_config fuzz target: a number beyond every type made the parser throw an
// exception that nothing caught, and kl80x-cli ended with std::terminate.
// JSON has one kind of number: -0 is zero and 1e1 is ten, not "out of range" or "a fraction".
TEST(ConfigJson, AWholeNumberIsTakenHoweverItIsWritten) {
  // The first element is spelled as a std::pair because the type of the list is deduced from it.
  // The default bInterval is 9, which none of the expected values equals, so a value left over
  // from the base cannot pass.
  for (const auto& [text, value] : {std::pair{"-0", 0}, {"1e1", 10}, {"2.0", 2}, {"-0.0", 0}}) {
    CodecError error;
    const auto r =
        DecodeJson(Doc(std::string(R"("bInterval": )") + text), DefaultConfiguration(), error);
    ASSERT_TRUE(r.has_value()) << text << ": " << error.Text();
    EXPECT_EQ(r->bInterval, value) << text;
  }
}

TEST(ConfigJson, NumberTooLargeForAnyTypeIsRefusedAtItsPlace) {
  CodecError error;
  // Column 13 is the first digit of the number. 1e999 is beyond the range of a double, unlike the
  // twenty nines in the table above, which become 1e+20 and are refused only by the field's range.
  EXPECT_FALSE(DecodeJson("{\"format\": \"kl80x-configuration\",\n \"version\": 1e999}",
                          DefaultConfiguration(), error));
  EXPECT_THAT(error.Text(), HasSubstr("line 2, column 13: number overflow parsing '1e999'"));
  EXPECT_FALSE(DecodeConfiguration("{\"format\":2000e9002}", DefaultConfiguration(), error));
  EXPECT_THAT(error.Text(), HasSubstr("number overflow"));
}

TEST(ConfigJson, OverridesTakeTheValueAsTheFieldExpects) {
  struct Case {
    const char* assignment;
    std::function<bool(const ChipConfiguration&)> holds;
  };
  // The last row has further equals signs in its value, so an assignment must be split at the
  // first one only. Its code 11 lands in the top two bits of the byte, which gives 0xC0. FIFOMode
  // takes either a list text or a bare number, as it does in a file.
  const Case cases[] = {
      // Digits stay a text where the field is a text.
      {"Serial Number=000000000002",
       [](const ChipConfiguration& r) {
         // Read as a number, the value would lose its eleven leading zeros.
         return ReadStringDescriptors(r).serialNumber == u"000000000002";
       }},
      {"FIFOMode=2", [](const ChipConfiguration& r) { return r.FIFOMode == 2; }},
      {"FIFOMode=190 Mode", [](const ChipConfiguration& r) { return r.FIFOMode == 0; }},
      {"PowerConsumption=500",
       [](const ChipConfiguration& r) { return r.PowerConsumption == 500; }},
      {"VendorID=0x1234", [](const ChipConfiguration& r) { return r.VendorID == 0x1234; }},
      {"OptionalFeatureSupport.BatteryChargingEnabled=true",
       [](const ChipConfiguration& r) { return r.OptionalFeatureSupport == 1; }},
      {"OptionalFeatureSupport.NotificationEnabled=[false,true,false,false]",
       [](const ChipConfiguration& r) { return r.OptionalFeatureSupport == 0x08; }},
      {"BCGPIOPinConfig.DCP=11 (GPIO1=1, GPIO0=1)",
       [](const ChipConfiguration& r) { return r.BCGPIOPinConfig == 0xC0; }},
  };
  for (const Case& c : cases) {
    CodecError error;
    const auto o = ParseOverride(c.assignment, error);
    ASSERT_TRUE(o.has_value()) << c.assignment << ": " << error.Text();
    // A fresh default record for each case keeps one override from showing up in the check of the
    // next.
    ChipConfiguration r = DefaultConfiguration();
    ASSERT_TRUE(ApplyOverrides(r, {*o}, error)) << c.assignment << ": " << error.Text();
    EXPECT_TRUE(c.holds(r)) << c.assignment;
  }

  // For the two bytes that are not valid UTF-8 the expected message stops at the opening quote,
  // which leaves open how they are shown.
  const std::string refused[][2] = {
      {"Colour=red", "Colour: unknown field"},
      {"Serial Number", "expected FIELD=VALUE"},
      {"PowerConsumption=lots", "PowerConsumption: expected a whole number, not the text \"lots\""},
      {"PowerConsumption=\xff\xfe", "PowerConsumption: expected a whole number, not the text \""},
      {"OptionalFeatureSupport.DisableCancelOnUnderrun=maybe",
       "OptionalFeatureSupport.DisableCancelOnUnderrun: expected true or false"},
  };
  for (const auto& [assignment, message] : refused) {
    CodecError error;
    ChipConfiguration r = DefaultConfiguration();
    const auto o = ParseOverride(assignment, error);
    // An assignment may be refused while it is split or while it is applied. The && keeps an empty
    // result from being dereferenced and leaves in error the reason from whichever stage refused.
    const bool applied = o.has_value() && ApplyOverrides(r, {*o}, error);
    EXPECT_FALSE(applied) << assignment;
    EXPECT_THAT(error.Text(), HasSubstr(message)) << assignment;
  }
}

TEST(ConfigJson, DifferencesNameTheFields) {
  ChipConfiguration a = DefaultConfiguration();
  // Manufacturer and description equal the defaults, so of the three texts only the serial number
  // may be reported, although its shorter length changes other bytes of the descriptor area too.
  ChipConfiguration b = WithTexts(u"TORV", u"TORV SuperSpeed-FIFO Bridge", u"NEW1");
  b.OptionalFeatureSupport = 0x0001;
  b.FlashEEPROMDetection = 0x10;
  const auto all = Differences(a, b, false);
  // An ASSERT, since the lines below index three entries. They come in a fixed order, and the
  // values are spelled as in the JSON file, with the quotes around a text.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].field, "Serial Number");
  EXPECT_EQ(all[0].before, "\"000000000001\"");
  EXPECT_EQ(all[0].after, "\"NEW1\"");
  // A bit inside a group is reported under its dotted path, the same spelling that an override
  // takes.
  EXPECT_EQ(all[1].field, "OptionalFeatureSupport.BatteryChargingEnabled");
  EXPECT_EQ(all[2].field, "FlashEEPROMDetection");
  EXPECT_EQ(Differences(a, b, true).size(), 2u);
  EXPECT_TRUE(Differences(a, a, false).empty());
}

// Every single bit of the record, set alone on the default record, survives the JSON file: a row
// of the field table that left a bit out, or two rows that claimed the same bit, lose it here.
TEST(ConfigJson, EveryBitOfTheRecordRoundTrips) {
  for (std::size_t byte = 0; byte < kChipConfigurationSize; ++byte) {
    for (unsigned bit = 0; bit < 8; ++bit) {
      ChipConfigurationBytes bytes = Serialize(DefaultConfiguration());
      // XOR flips the bit, so one that the default record has set is tested cleared: bInterval 9
      // becomes 8 when bit 0 is flipped. Each bit is thus seen in both states over the loops, and
      // one that the file dropped would differ from FilledBase in one of them.
      bytes[byte] ^= static_cast<std::uint8_t>(1u << bit);
      const ChipConfiguration record = Deserialize(bytes);
      CodecError error;
      const auto back = DecodeJson(EncodeJson(record), FilledBase(), error);
      ASSERT_TRUE(back.has_value()) << byte << "." << bit << ": " << error.Text();
      // Compared with the original bytes and not with Serialize(record), so a bit lost by
      // Deserialize shows up as well.
      EXPECT_EQ(Serialize(*back), bytes) << "byte " << byte << " bit " << bit;
    }
  }
}

TEST(ConfigJson, RepeatedKeysAreRefusedWithTheirPlace) {
  struct Case {
    std::string content;
    const char* message;
  };
  const Case cases[] = {
      {"{\"format\": \"kl80x-configuration\", \"version\": 1,\n \"Serial Number\": \"A1\",\n"
       "  \"Serial Number\": \"B2\"}",
       "line 3, column 3: duplicate key \"Serial Number\""},
      // The same key after an escape that spells it differently.
      {"{\"format\": \"kl80x-configuration\", \"version\": 1, \"FIFOMode\": 0, \"FIFO\\u004Dode\": "
       "1}",
       "line 1, column 64: duplicate key \"FIFOMode\""},
      {"{\"format\": \"kl80x-configuration\", \"version\": 1,\n \"PowerAttributes\": "
       "{\"Self-powered\": true, \"Self-powered\": false}}",
       "line 2, column 44: duplicate key \"Self-powered\""},
  };
  for (const Case& c : cases) {
    CodecError error;
    EXPECT_FALSE(DecodeConfiguration(c.content, DefaultConfiguration(), error)) << c.content;
    EXPECT_THAT(error.Text(), HasSubstr(c.message)) << c.content;
  }
  // One key in two different objects is no repeat, and neither is a value equal to a key.
  CodecError error;
  EXPECT_TRUE(DecodeJson(
      "{\"format\": \"kl80x-configuration\", \"version\": 1, \"MSIOControl\": {\"Other bits\": "
      "\"0x00010800\"}, \"GPIOControl\": {\"Other bits\": \"0x00000000\"}, \"Manufacturer\": "
      "\"Manufacturer\"}",
      DefaultConfiguration(), error))
      << error.Text();
}

TEST(ConfigJson, DeepNestingIsRefusedBeforeTheDocumentIsBuilt) {
  // The first bracket stands at column 46. The outer object is level 1, so the brackets in columns
  // 46 to 60 reach level 16 and the one at column 61 is the first too deep.
  const std::string deep =
      "{\"format\": \"kl80x-configuration\", \"version\": " + std::string(50000, '[') +
      std::string(50000, ']') + "}";
  CodecError error;
  EXPECT_FALSE(DecodeConfiguration(deep, DefaultConfiguration(), error));
  EXPECT_THAT(error.Text(), HasSubstr("line 1, column 61: nested deeper than 16 levels"));
  // As an override's value too.
  ChipConfiguration r = DefaultConfiguration();
  const auto o =
      ParseOverride("OptionalFeatureSupport.NotificationEnabled=" + std::string(50000, '[') +
                        std::string(50000, ']'),
                    error);
  // Splitting the assignment does not judge the value. The refusal comes when it is applied, and
  // then names what the field expects and not the depth.
  ASSERT_TRUE(o.has_value());
  EXPECT_FALSE(ApplyOverrides(r, {*o}, error));
  EXPECT_THAT(error.Text(), HasSubstr("expected four booleans"));
  // The file's own depth is well inside the bound.
  EXPECT_TRUE(DecodeJson(EncodeJson(DefaultConfiguration()), DefaultConfiguration(), error));
}

TEST(ConfigJson, TheFormIsDecidedByContentAndNameNotBySize) {
  // A malformed JSON file of exactly 152 bytes is a JSON error, not a raw record.
  std::string malformed =
      "{\"format\": \"kl80x-configuration\", \"version\": 1, \"Serial Number\":";
  malformed.resize(kChipConfigurationSize - 1, ' ');
  malformed += '\n';
  ASSERT_EQ(malformed.size(), kChipConfigurationSize);
  CodecError error;
  // Starts as Binary, so the check below shows that the detected form is reported even when the
  // content is refused.
  FileFormat format = FileFormat::Binary;
  EXPECT_FALSE(DecodeConfiguration(malformed, DefaultConfiguration(), error, &format));
  EXPECT_EQ(format, FileFormat::Json);
  EXPECT_THAT(error.Text(), HasSubstr("line 2, column 1: syntax error"));

  // The name, or an explicit choice, is taken at its word.
  const ChipConfigurationBytes raw = Serialize(DefaultConfiguration());
  // Built from iterators, so zero bytes inside the record do not end the string early.
  const std::string rawText(raw.begin(), raw.end());
  EXPECT_FALSE(DecodeConfiguration(EncodeJson(DefaultConfiguration()), DefaultConfiguration(),
                                   error, nullptr, FormatFromName("backup.HEX")));
  EXPECT_THAT(error.Text(), HasSubstr("expected 304 hex digits"));
  // 305 is the 304 hex digits plus the newline that EncodeHex puts at the end.
  EXPECT_FALSE(DecodeConfiguration(EncodeHex(DefaultConfiguration()), DefaultConfiguration(), error,
                                   nullptr, FormatFromName("a.bin")));
  EXPECT_THAT(error.Text(), HasSubstr("expected exactly 152 bytes, found 305"));
  EXPECT_FALSE(DecodeConfiguration(rawText, DefaultConfiguration(), error, nullptr,
                                   ParseFileFormat("json")));
  // Only the extension of the last path component counts, so the directory called dir.json does
  // not make this a JSON file. The variable still holds Json from the first call, so the check for
  // Binary below is a real one.
  const auto fromBin = DecodeConfiguration(rawText, DefaultConfiguration(), error, &format,
                                           FormatFromName("dir.json/record.bin"));
  ASSERT_TRUE(fromBin.has_value()) << error.Text();
  EXPECT_EQ(format, FileFormat::Binary);
  EXPECT_EQ(Serialize(*fromBin), raw);

  EXPECT_EQ(FormatFromName("x.Json"), FileFormat::Json);
  // A bare name without a dot has no extension, even when it spells one.
  EXPECT_EQ(FormatFromName("json"), std::nullopt);
  EXPECT_EQ(FormatFromName("-"), std::nullopt);
  EXPECT_EQ(ParseFileFormat("xml"), std::nullopt);
}

}  // namespace
}  // namespace kl80x::cli
