// SPDX-License-Identifier: MIT
// The emulated driver and chip in-process: request layouts, answers, power-up validation,
// default configuration and flash.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "chip.h"
#include "harness.h"
#include "kl80x/port/wire.h"

namespace kl80x::emulator {
namespace {

using test::Code;
namespace tfn = test::fn;
using port::wire::GetU16;
using port::wire::GetU32;

// Gives each test its own flash file in a temporary directory. Chips made within one test share
// that file, so a later chip finds what an earlier one stored, as if the same chip were plugged in
// again.
class ChipTest : public ::testing::Test {
 protected:
  std::string FlashPath() const { return dir_.Path() + "/bridge-0000.rec"; }
  // The chip comes back with a configuration already running: tests read Running() straight away,
  // without calling PowerUp() first.
  EmulatedChip MakeChip(BridgeProperties p = {}) {
    return EmulatedChip(p, FlashStore(FlashPath()));
  }

  // Programs `c` and powers the chip up again.
  static void Program(EmulatedChip& chip, const ChipConfiguration& c) {
    // Storing a record does not make it run; the configuration is chosen at power-up, so both
    // steps are needed. A failed assertion leaves only this helper, not the test that called it.
    ASSERT_TRUE(chip.Program(Serialize(c)));
    chip.PowerUp();
  }

  test::TempDir dir_;
};

// Turns a function number into its control code before the call. Tests that need a malformed code
// call Handle directly instead.
DriverReply Send(EmulatedChip& chip, std::uint32_t function, const std::vector<std::uint8_t>& in,
                 std::uint32_t outSize) {
  return chip.Handle(Code(function), in, outSize);
}

TEST_F(ChipTest, EveryFunctionInsistsOnTheLibrarysBufferSizes) {
  EmulatedChip chip = MakeChip();
  // One chip serves all the cases. That works because the only write and erase requests among them
  // are malformed and must be refused, so no case changes the flash.
  const std::vector<std::uint8_t> zero152(152, 0);
  struct Case {
    const char* what;
    std::uint32_t function;
    std::vector<std::uint8_t> in;
    std::uint32_t outSize;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"Probe", tfn::Probe, std::vector<std::uint8_t>(4, 0), 4, true},
      {"Probe short", tfn::Probe, std::vector<std::uint8_t>(3, 0), 4, false},
      {"Probe no output", tfn::Probe, std::vector<std::uint8_t>(4, 0), 0, false},
      {"DeviceInformation", tfn::DeviceInformation, test::DeviceInformationRequest(), 96, true},
      {"DeviceInformation 95 out", tfn::DeviceInformation, test::DeviceInformationRequest(), 95,
       false},
      {"DeviceInformation word 16", tfn::DeviceInformation,
       [] {
         // Like the other lambdas in this table, this one starts from a good request and changes
         // as little as possible, so the refusal can only come from that change.
         auto b = test::DeviceInformationRequest();
         b[0] = 16;
         return b;
       }(),
       96, false},
      {"DeviceInformation dirty", tfn::DeviceInformation,
       [] {
         auto b = test::DeviceInformationRequest();
         // One stray byte at the very end is enough for a refusal, so the whole request is
         // checked, not just its first words.
         b[95] = 1;
         return b;
       }(),
       96, false},
      {"DriverVersion", tfn::DriverVersion, {}, 4, true},
      {"DriverVersion with input", tfn::DriverVersion, std::vector<std::uint8_t>(4, 0), 4, false},
      {"DriverVersion 8 out", tfn::DriverVersion, {}, 8, false},
      {"ReadConfiguration", tfn::ReadConfiguration, zero152, 152, true},
      {"ReadConfiguration 151", tfn::ReadConfiguration, std::vector<std::uint8_t>(151, 0), 152,
       false},
      {"WriteConfiguration 153 out", tfn::WriteConfiguration, zero152, 153, false},
      {"EraseConfiguration dirty", tfn::EraseConfiguration,
       [] {
         std::vector<std::uint8_t> b(152, 0);
         // An erase request carries a block as large as a record, and it has to be all zeros.
         b[10] = 1;
         return b;
       }(),
       152, false},
      {"DeviceDescriptor", tfn::DeviceDescriptor, std::vector<std::uint8_t>(18, 0), 18, true},
      {"DeviceDescriptor dirty", tfn::DeviceDescriptor,
       [] {
         std::vector<std::uint8_t> b(18, 0);
         // 18 is the length byte a real device descriptor starts with, but the buffer sent in must
         // be zero even there.
         b[0] = 18;
         return b;
       }(),
       18, false},
      {"ControlRequest 4", tfn::ControlRequest, test::ControlRequestBuffer(0xC0, 0xF1, 0, 0, 4),
       522, true},
      {"ControlRequest 1000", tfn::ControlRequest,
       test::ControlRequestBuffer(0xC0, 0xF1, 0, 0, 1000), 1010, true},
      {"ControlRequest 1000 sent as 522", tfn::ControlRequest,
       [] {
         // A request takes 10 bytes besides its data, so 1000 bytes need 1010. The 522-byte buffer
         // has room for 512. The length is stored low byte first: E8 03 is 0x03E8, or 1000.
         auto b = test::ControlRequestBuffer(0xC0, 0xF1, 0, 0, 4);
         b[6] = 0xE8;  // wLength 1000 in a 522-byte request
         b[7] = 0x03;
         return b;
       }(),
       522, false},
      {"ControlRequest 4, exact data area", tfn::ControlRequest,
       [] {
         auto b = test::ControlRequestBuffer(0xC0, 0xF1, 0, 0, 4);
         // 10 + 4 = 14 is the smallest buffer for 4 bytes of data; the next case is one byte
         // shorter and is refused.
         b.resize(14);
         return b;
       }(),
       14, true},
      {"ControlRequest 4 in 13", tfn::ControlRequest,
       [] {
         auto b = test::ControlRequestBuffer(0xC0, 0xF1, 0, 0, 4);
         b.resize(13);
         return b;
       }(),
       13, false},
      {"ControlRequest 4, output unlike input", tfn::ControlRequest,
       test::ControlRequestBuffer(0xC0, 0xF1, 0, 0, 4), 14, false},
      {"ControlRequest setup only", tfn::ControlRequest, std::vector<std::uint8_t>(8, 0), 8, false},
      {"StringDescriptor", tfn::StringDescriptor, test::StringDescriptorRequest(2), 530, true},
      {"StringDescriptor 514 out", tfn::StringDescriptor, test::StringDescriptorRequest(2), 514,
       false},
      {"StringDescriptor area size 512", tfn::StringDescriptor,
       [] {
         auto b = test::StringDescriptorRequest(2);
         // Bytes 4 and 5 hold the size low byte first, so 0 and 2 make 0x0200, or 512. The
         // builder's own value is the one accepted above.
         b[4] = 0;
         b[5] = 2;
         return b;
       }(),
       530, false},
      {"StringDescriptor type 2", tfn::StringDescriptor,
       [] {
         auto b = test::StringDescriptorRequest(2);
         b[0] = 2;
         return b;
       }(),
       530, false},
      {"StringDescriptor language", tfn::StringDescriptor,
       [] {
         auto b = test::StringDescriptorRequest(2);
         b[8] = 9;
         return b;
       }(),
       530, false},
      {"ConfirmOpen", tfn::ConfirmOpen, {}, 0, true},
      {"ConfirmOpen with output", tfn::ConfirmOpen, {}, 4, false},
  };
  for (const Case& c : cases) {
    const DriverReply r = Send(chip, c.function, c.in, c.outSize);
    if (c.accepted) {
      EXPECT_EQ(r.status, 0u) << c.what;
      // An answer may be shorter than the output buffer but must never overrun it.
      EXPECT_LE(r.data.size(), c.outSize) << c.what;
    } else {
      EXPECT_EQ(r.status, port::win32::kInvalidParameter) << c.what;
      // A refusal carries no data, so a caller cannot take leftover bytes for an answer.
      EXPECT_TRUE(r.data.empty()) << c.what;
    }
    // Only a successful write or erase asks for a restart, and this table has neither.
    EXPECT_FALSE(r.restart) << c.what;
  }
}

TEST_F(ChipTest, CodesOutsideTheServedFunctionsAreRefused) {
  EmulatedChip chip = MakeChip();
  const std::vector<std::uint8_t> in(152, 0);
  // A served code is 0x222000 plus four times the function number. Function 130 gives 0x222208,
  // and the low two bits hold the transfer method, so 0x22220A is the same function with method 2.
  for (const std::uint32_t code : {
           0x220000u + 4 * 128,  // the library's own numbering, not the driver's
           0x222000u,            // function 0: a code, but not served
           0x22220Au,            // function 130, direct out
           0x222200u + 1,        // not a multiple of four
           0xFFFFFFFFu,
       }) {
    EXPECT_EQ(chip.Handle(code, in, 152).status, port::win32::kInvalidParameter) << code;
  }
}

TEST_F(ChipTest, ControlRequestsAnswerFirmwareAndRegisterAndStallOnAnythingElse) {
  BridgeProperties p;
  p.firmwareVersion = 0x0204;
  EmulatedChip chip = MakeChip(p);
  const DriverReply fw =
      Send(chip, tfn::ControlRequest, test::ControlRequestBuffer(0xC0, 0xF1, 0, 0, 4), 522);
  ASSERT_EQ(fw.status, 0u);
  // The whole 522-byte buffer comes back although only 4 bytes were asked for. The setup packet
  // takes the first 8 bytes, so the value starts at offset 8.
  ASSERT_EQ(fw.data.size(), 522u);
  EXPECT_EQ(GetU32(&fw.data[8]), 0x0204u);

  // Each call sends a new request, so the checks below see a changed property or fault at once,
  // without another power-up.
  const auto reg = [&] {
    return Send(chip, tfn::ControlRequest, test::ControlRequestBuffer(0xC0, 3, 0x0001, 0x8400, 4),
                522);
  };
  ASSERT_EQ(reg().status, 0u);
  // The default properties describe variant 801, for which bit 25 is set; variant 800 reads as
  // zero.
  EXPECT_EQ(GetU32(&reg().data[8]), 1u << 25);
  chip.Properties().variant = 800;
  EXPECT_EQ(GetU32(&reg().data[8]), 0u);
  chip.InjectedFaults().failRegister = true;
  EXPECT_EQ(reg().status, port::win32::kGenFailure);

  for (const auto& setup : {
           test::ControlRequestBuffer(0x40, 0xF1, 0, 0, 4),         // host to device
           test::ControlRequestBuffer(0xC0, 0xF2, 0, 0, 4),         // other vendor request
           test::ControlRequestBuffer(0xC0, 3, 0x0001, 0x8404, 4),  // other register
           test::ControlRequestBuffer(0x80, 6, 0x0100, 0, 18),      // standard GET_DESCRIPTOR
       }) {
    // These buffers have valid sizes, so the driver passes them on and the failure is the device's
    // stall. That is why the status is a general failure and not an invalid parameter.
    EXPECT_EQ(Send(chip, tfn::ControlRequest, setup, 522).status, port::win32::kGenFailure);
  }
}

TEST_F(ChipTest, IdentityComesFromTheRunningConfiguration) {
  BridgeProperties p;
  // The USB version comes from the chip's properties and not from the record, so it gets a value
  // of its own to be recognised by in the descriptor.
  p.bcdUSB = 0x0210;
  EmulatedChip chip = MakeChip(p);
  Program(chip, test::CustomRecord(0x1234, 0x5678, u"SER42", u"Custom product"));
  ASSERT_TRUE(chip.RunningCustom()) << chip.Refusal();

  const DriverReply info = Send(chip, tfn::DeviceInformation, test::DeviceInformationRequest(), 96);
  ASSERT_EQ(info.status, 0u);
  // The first word is the result of the query itself, separate from the driver status: zero means
  // success. The injected failure at the end of this test sets it while the status stays 0.
  EXPECT_EQ(GetU32(&info.data[0]), 0u);
  // Vendor identifier in the high half, product identifier in the low half: 0x1234 and 0x5678.
  EXPECT_EQ(GetU32(&info.data[8]), 0x12345678u);
  // Reading the field as a C string also shows that a zero byte ends the text inside its field.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&info.data[16])), "SER42");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&info.data[32])), "Custom product");

  const DriverReply dd = Send(chip, tfn::DeviceDescriptor, std::vector<std::uint8_t>(18, 0), 18);
  ASSERT_EQ(dd.status, 0u);
  // Length 18 and type 1 mark a USB device descriptor. Its 16-bit fields are stored low byte
  // first.
  EXPECT_EQ(dd.data[0], 18);
  EXPECT_EQ(dd.data[1], 1);
  EXPECT_EQ(GetU16(&dd.data[2]), 0x0210);
  EXPECT_EQ(GetU16(&dd.data[8]), 0x1234);
  EXPECT_EQ(GetU16(&dd.data[10]), 0x5678);

  // String descriptors 1 to 3 are the record's own bytes.
  const ChipConfigurationBytes bytes = Serialize(chip.Running());
  // The three string descriptors lie one after another from byte 4 of the record. Each starts with
  // its own length, which is how the loop finds the next one: SER42 takes 2 + 2 * 5 = 12 bytes.
  std::size_t pos = 4;
  for (std::uint8_t index = 1; index <= 3; ++index) {
    const DriverReply s =
        Send(chip, tfn::StringDescriptor, test::StringDescriptorRequest(index), 530);
    ASSERT_EQ(s.status, 0u);
    ASSERT_EQ(s.data.size(), 530u);
    const std::uint8_t length = bytes[pos];
    // The reply puts 12 bytes of request header before the descriptor.
    EXPECT_EQ(std::vector<std::uint8_t>(s.data.begin() + 12, s.data.begin() + 12 + length),
              std::vector<std::uint8_t>(bytes.begin() + pos, bytes.begin() + pos + length))
        << int(index);
    // The byte after the descriptor must be zero, so nothing of the next string in the record
    // leaks into the reply.
    EXPECT_EQ(s.data[12 + length], 0) << int(index);
    pos += length;
  }
  // Index 0, the language list in USB, is not answered here, and neither is anything above 3.
  for (const std::uint8_t index : {0, 4, 255}) {
    EXPECT_EQ(Send(chip, tfn::StringDescriptor, test::StringDescriptorRequest(index), 530).status,
              port::win32::kGenFailure)
        << int(index);
  }

  chip.InjectedFaults().failInformation = true;
  const DriverReply failed =
      Send(chip, tfn::DeviceInformation, test::DeviceInformationRequest(), 96);
  ASSERT_EQ(failed.status, 0u);
  EXPECT_NE(GetU32(&failed.data[0]), 0u);
}

TEST_F(ChipTest, PowerUpRunsOnlyARecordTheFirmwareCanApply) {
  // Each case changes a copy of a record that is known to run, so a refusal can only come from
  // that one change.
  const ChipConfiguration good = DefaultConfiguration();
  struct Case {
    const char* what;
    std::function<void(ChipConfiguration&)> change;
    bool runs;
  };
  // Limits are tested on both sides: bInterval runs at 16 but not at 0 or 17, and PowerConsumption
  // at 900 but not at 901. In PowerAttributes, 0x60 lacks the required bit 7, and 0xE1 has bit 0
  // set, which must be clear.
  const std::vector<Case> cases = {
      {"default record", [](ChipConfiguration&) {}, true},
      {"FIFOClock 2", [](ChipConfiguration& c) { c.FIFOClock = 2; }, false},
      {"serial with a hyphen",
       [](ChipConfiguration& c) { BuildStringDescriptors(c, u"TORV", u"Product", u"A-1"); }, false},
      {"empty record", [](ChipConfiguration& c) { ZeroFill(c); }, false},
      {"FIFOMode 2", [](ChipConfiguration& c) { c.FIFOMode = 2; }, false},
      {"ChannelConfig 5", [](ChipConfiguration& c) { c.ChannelConfig = 5; }, false},
      {"190 Mode with 4 channels",
       [](ChipConfiguration& c) {
         // ChannelConfig counts downwards: 0 is four channels and 1 is two. Mode 0 refuses both,
         // but runs with the single pipe of value 4 below.
         c.FIFOMode = 0;
         c.ChannelConfig = 0;
       },
       false},
      {"190 Mode with 2 channels",
       [](ChipConfiguration& c) {
         c.FIFOMode = 0;
         c.ChannelConfig = 1;
       },
       false},
      {"190 Mode with 1 IN pipe",
       [](ChipConfiguration& c) {
         c.FIFOMode = 0;
         c.ChannelConfig = 4;
       },
       true},
      {"bInterval 0", [](ChipConfiguration& c) { c.bInterval = 0; }, false},
      {"bInterval 16", [](ChipConfiguration& c) { c.bInterval = 16; }, true},
      {"bInterval 17", [](ChipConfiguration& c) { c.bInterval = 17; }, false},
      {"PowerConsumption 900", [](ChipConfiguration& c) { c.PowerConsumption = 900; }, true},
      {"PowerConsumption 901", [](ChipConfiguration& c) { c.PowerConsumption = 901; }, false},
      {"PowerAttributes without bit 7", [](ChipConfiguration& c) { c.PowerAttributes = 0x60; },
       false},
      {"PowerAttributes low bit", [](ChipConfiguration& c) { c.PowerAttributes = 0xE1; }, false},
      {"OptionalFeatureSupport bit 10",
       [](ChipConfiguration& c) { c.OptionalFeatureSupport = 1u << 10; }, false},
      {"battery charging, pairs E4",
       [](ChipConfiguration& c) {
         c.OptionalFeatureSupport = kBatteryChargingEnabled;
         // Seen as four two-bit pairs, 0xE4 is 11 10 01 00, all different. The next case, 0xE5,
         // ends in 01 01, so two pairs are alike and the record is refused.
         c.BCGPIOPinConfig = 0xE4;
       },
       true},
      {"battery charging, two pairs alike",
       [](ChipConfiguration& c) {
         c.OptionalFeatureSupport = kBatteryChargingEnabled;
         c.BCGPIOPinConfig = 0xE5;
       },
       false},
      {"MSIOControl without bit 16", [](ChipConfiguration& c) { c.MSIOControl = 0x0800; }, false},
      {"FlashEEPROMDetection set by the writer",
       [](ChipConfiguration& c) { c.FlashEEPROMDetection = 0xFF; }, true},
  };
  for (const Case& c : cases) {
    ChipConfiguration record = good;
    c.change(record);
    EmulatedChip chip = MakeChip();
    Program(chip, record);
    const std::uint8_t det = chip.Running().FlashEEPROMDetection;
    if (c.runs) {
      EXPECT_EQ(det, kCustomConfigUsed) << c.what << ": " << chip.Refusal();
      // The chip fills in the detection byte itself at power-up, whatever the writer stored there,
      // so it is the one field allowed to differ from the record.
      ChipConfiguration expected = record;
      expected.FlashEEPROMDetection = kCustomConfigUsed;
      EXPECT_EQ(chip.Running(), expected) << c.what;
    } else {
      EXPECT_EQ(det, kCustomConfigInvalid) << c.what;
      // The refused records with FIFOMode 0 or 2 would show up here if the chip had applied them
      // in part.
      EXPECT_EQ(chip.Running().FIFOMode, 1) << c.what;  // the default configuration
    }
  }
}

TEST_F(ChipTest, DefaultConfigurationFollowsTheStrappedGpioLevels) {
  struct Case {
    bool strapped, gpio1, gpio0;
    std::uint8_t fifoMode, channelConfig, detection;
  };
  // The detection byte is a set of flags: invalid means no custom record is in use, "used" that
  // the levels chose the configuration, and the other two give the levels themselves.
  constexpr std::uint8_t inv = kCustomConfigInvalid, used = kGpioInputUsed, g0 = kGpio0High,
                         g1 = kGpio1High;
  const Case cases[] = {
      {true, false, false, 0, 2, inv | used},          // 190 Mode, 1 Channel
      {true, false, true, 1, 2, inv | used | g0},      // 800 Mode, 1 Channel
      {true, true, false, 1, 1, inv | used | g1},      // 800 Mode, 2 Channels
      {true, true, true, 1, 0, inv | used | g1 | g0},  // 800 Mode, 4 Channels
      {false, true, false, 1, 0, inv | g1},            // levels only reported
  };
  // The chips share one flash file, so the custom record may only be programmed after this loop;
  // before it, that record would run in place of the defaults.
  for (const Case& c : cases) {
    BridgeProperties p;
    p.gpioStrapped = c.strapped;
    p.gpio1 = c.gpio1;
    p.gpio0 = c.gpio0;
    EmulatedChip chip = MakeChip(p);
    const auto& r = chip.Running();
    EXPECT_EQ(r.FIFOMode, c.fifoMode) << c.strapped << c.gpio1 << c.gpio0;
    EXPECT_EQ(r.ChannelConfig, c.channelConfig) << c.strapped << c.gpio1 << c.gpio0;
    EXPECT_EQ(r.FlashEEPROMDetection, c.detection) << c.strapped << c.gpio1 << c.gpio0;
  }

  // A custom configuration ignores the GPIO input, but still reports the levels.
  BridgeProperties p;
  p.gpioStrapped = true;
  p.gpio1 = true;
  EmulatedChip chip = MakeChip(p);
  Program(chip, DefaultConfiguration());
  // The "used" flag is absent although the pins are strapped: the record decides, and the high
  // level is merely reported.
  EXPECT_EQ(chip.Running().FlashEEPROMDetection, kCustomConfigUsed | kGpio1High);
  // Strapped pins with only gpio1 high would have selected ChannelConfig 1, so 0 shows that the
  // record won.
  EXPECT_EQ(chip.Running().ChannelConfig, 0);
}

TEST_F(ChipTest, DefaultProductIdentifierFollowsTheVariant) {
  for (const auto& [variant, pid] : {std::pair{800u, 0x7A30}, std::pair{801u, 0x7A31}}) {
    BridgeProperties p;
    p.variant = variant;
    EmulatedChip chip = MakeChip(p);
    // The vendor half stays the same, and the variant changes only the product half of the
    // identifier.
    EXPECT_EQ(chip.Id(), 0x3C5A0000u | pid) << variant;
  }
}

TEST_F(ChipTest, WriteAndEraseStoreTheRecordAndAskForARestart) {
  EmulatedChip chip = MakeChip();
  const ChipConfiguration custom = test::CustomRecord(0x1111, 0x2222, u"W1");
  const ChipConfigurationBytes bytes = Serialize(custom);
  const DriverReply w = Send(chip, tfn::WriteConfiguration,
                             std::vector<std::uint8_t>(bytes.begin(), bytes.end()), 152);
  ASSERT_EQ(w.status, 0u);
  EXPECT_TRUE(w.restart);
  // The answer to a write repeats the record that was sent.
  EXPECT_EQ(std::vector<std::uint8_t>(w.data.begin(), w.data.end()),
            std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  EXPECT_FALSE(chip.RunningCustom()) << "runs the new record only after the restart";
  // Stored and running are separate: the flash already holds the new record while the chip still
  // runs the old configuration.
  EXPECT_EQ(chip.Stored().record, bytes);
  EXPECT_TRUE(chip.Stored().checksumValid);
  chip.PowerUp();
  EXPECT_EQ(chip.Id(), 0x11112222u);

  const DriverReply e = Send(chip, tfn::EraseConfiguration, std::vector<std::uint8_t>(152, 0), 152);
  ASSERT_EQ(e.status, 0u);
  EXPECT_TRUE(e.restart);
  chip.PowerUp();
  // Erasing stores an all-zero record with a matching checksum. At power-up the record is refused
  // for its content, so the checksum flag is not set and the default identifier returns.
  EXPECT_EQ(chip.Stored().record, ChipConfigurationBytes{});
  EXPECT_EQ(chip.Running().FlashEEPROMDetection, kCustomConfigInvalid) << "checksum stays Valid";
  EXPECT_EQ(chip.Id(), 0x3C5A7A31u);
}

TEST_F(ChipTest, DamagedFlashShowsABadChecksumAndRunsTheDefault) {
  {
    // The chip goes out of scope before the file is changed from outside.
    EmulatedChip chip = MakeChip();
    // Flash that was never written is not damaged flash: it reports an invalid configuration but
    // no bad checksum, unlike the emptied file in the table below.
    EXPECT_EQ(chip.Running().FlashEEPROMDetection, kCustomConfigInvalid) << "fresh flash";
    Program(chip, DefaultConfiguration());
    ASSERT_TRUE(chip.RunningCustom());
  }
  const auto corrupt = [&](const std::function<void(std::string&)>& change) {
    std::string content;
    {
      // The inner block closes the input before the same file is opened for writing.
      std::ifstream in(FlashPath(), std::ios::binary);
      content.assign(std::istreambuf_iterator<char>(in), {});
    }
    change(content);
    // Truncating makes a shortened content really shorten the file, and the temporary stream is
    // closed at the end of the statement, before a chip reads the file.
    std::ofstream(FlashPath(), std::ios::binary | std::ios::trunc) << content;
  };
  const ChipConfigurationBytes good = Serialize(DefaultConfiguration());
  // The record fills bytes 0 to 151, so offset 140 lies inside it and 153 in the checksum that
  // follows. A file of the wrong size must look the same as one with a flipped bit.
  const std::vector<std::pair<const char*, std::function<void(std::string&)>>> damages = {
      {"flipped record byte", [](std::string& s) { s[140] ^= 0x01; }},
      {"flipped checksum byte", [](std::string& s) { s[153] ^= 0x80; }},
      {"truncated", [](std::string& s) { s.resize(100); }},
      {"one byte too many", [](std::string& s) { s.push_back('\0'); }},
      {"empty", [](std::string& s) { s.clear(); }},
  };
  for (const auto& [what, damage] : damages) {
    // Starts each case from a good file, so the damage done by one does not add to the next.
    ASSERT_TRUE(FlashStore(FlashPath()).Store(good));
    corrupt(damage);
    EmulatedChip chip = MakeChip();
    EXPECT_EQ(chip.Running().FlashEEPROMDetection, kCustomConfigInvalid | kCustomChecksumInvalid)
        << what;
    EXPECT_FALSE(chip.Stored().checksumValid) << what;
  }
}

// A write is in the flash file when the chip answers; its flush is the caller's, and a chip
// whose flush failed comes back as one whose programming failed, until the next write.
TEST_F(ChipTest, AFailedFlushComesBackAsABadChecksum) {
  EmulatedChip chip = MakeChip();
  ChipConfiguration custom = DefaultConfiguration();
  // Makes the record differ from the default, so that the last check can tell which of the two is
  // running.
  custom.PowerConsumption = 124;
  const ChipConfigurationBytes bytes = Serialize(custom);
  const std::vector<std::uint8_t> in(bytes.begin(), bytes.end());

  ASSERT_EQ(Send(chip, tfn::WriteConfiguration, in, 152).status, 0u);
  EXPECT_EQ(chip.Stored().record, bytes) << "in the file before the flush";
  // Taking the flush makes the caller responsible for it: the chip no longer holds one, and the
  // caller has to report a failure back.
  std::optional<FlashFlush> flush = chip.TakeFlush();
  ASSERT_TRUE(flush.has_value());
  EXPECT_FALSE(chip.TakeFlush().has_value()) << "handed over once";
  chip.FlushFailed();
  chip.PowerUp();
  EXPECT_EQ(chip.Running().FlashEEPROMDetection, kCustomConfigInvalid | kCustomChecksumInvalid);
  // The bytes in the file are intact, yet the chip must refuse them as if the checksum were wrong,
  // because they may not have reached the disk.
  EXPECT_STREQ(chip.Refusal(), "checksum");
  // A second power-up must not clear the failure; only another write does.
  chip.PowerUp();
  EXPECT_FALSE(chip.RunningCustom()) << "until the next write";

  // The same bytes are written again, so it is the new write that makes the record usable, not a
  // different content.
  ASSERT_EQ(Send(chip, tfn::WriteConfiguration, in, 152).status, 0u);
  chip.PowerUp();  // a flush nobody took runs here
  EXPECT_FALSE(chip.TakeFlush().has_value());
  EXPECT_EQ(chip.Running().FlashEEPROMDetection, kCustomConfigUsed);
  EXPECT_EQ(chip.Running().PowerConsumption, 124);
}

// A store writes our own file in place and replaces anything else at the name, so that it never
// writes into another name of the file or keeps a mode that lets others read the record.
TEST_F(ChipTest, FlashStoreReplacesWhatIsNotItsOwnFile) {
  const ChipConfigurationBytes first = Serialize(DefaultConfiguration());
  ChipConfiguration changed = DefaultConfiguration();
  changed.PowerConsumption = 124;
  const ChipConfigurationBytes second = Serialize(changed);
  const std::string other = dir_.Path() + "/other";
  const auto inode = [](const std::string& path) {
    struct stat st {};
    // lstat looks at the name itself and does not follow a link. A missing file gives 0, which the
    // end of the loop uses to see whether the other name exists.
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  struct Case {
    const char* what;
    // These changes leave the file's inode alone, so a different inode after the next store can
    // only come from that store replacing the file.
    std::function<void()> plant;  // after a first good store
    bool keepsFile;
  };
  const std::vector<Case> cases = {
      {"its own file", [] {}, true},
      {"a second name of it", [&] { ASSERT_EQ(::link(FlashPath().c_str(), other.c_str()), 0); },
       false},
      {"readable by others", [&] { ASSERT_EQ(::chmod(FlashPath().c_str(), 0644), 0); }, false},
      {"another size", [&] { ASSERT_EQ(::truncate(FlashPath().c_str(), 100), 0); }, false},
  };
  // The other name is removed first, so each case starts from a file with a single name.
  for (const Case& c : cases) {
    ::unlink(other.c_str());
    const FlashStore store(FlashPath());
    ASSERT_TRUE(store.Store(first)) << c.what;
    c.plant();
    // Read after the planted change and before the second store, so that it is this store alone
    // that is judged.
    const auto before = inode(FlashPath());
    std::string problem;
    ASSERT_TRUE(store.Store(second, &problem)) << c.what << ": " << problem;
    // The same inode means the file was written in place; a new one means it was replaced.
    EXPECT_EQ(inode(FlashPath()) == before, c.keepsFile) << c.what;
    struct stat st {};
    ASSERT_EQ(::lstat(FlashPath().c_str(), &st), 0);
    // Whatever was planted, the file ends up private and with one name.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.what;
    EXPECT_EQ(st.st_nlink, 1u) << c.what;
    const FlashContent stored = store.Load();
    EXPECT_TRUE(stored.checksumValid) << c.what;
    EXPECT_EQ(stored.record, second) << c.what;
    // The other name exists only in the hard link case. It must still hold the first record, since
    // writing in place would have changed both names at once.
    if (inode(other) != 0) {
      EXPECT_EQ(FlashStore(other).Load().record, first) << c.what << ": the other name was written";
    }
  }
}

TEST_F(ChipTest, InjectedFailuresCountDown) {
  EmulatedChip chip = MakeChip();
  // The pair is the number of failures and their status: the next two reads report busy and the
  // third works.
  chip.InjectedFaults().failNext[tfn::ReadConfiguration] = {2, port::win32::kBusy};
  const std::vector<std::uint8_t> in(152, 0);
  EXPECT_EQ(Send(chip, tfn::ReadConfiguration, in, 152).status, port::win32::kBusy);
  // Sent between the two failures to show that another function neither fails nor uses up the
  // count.
  EXPECT_EQ(Send(chip, tfn::DriverVersion, {}, 4).status, 0u) << "other functions unaffected";
  EXPECT_EQ(Send(chip, tfn::ReadConfiguration, in, 152).status, port::win32::kBusy);
  EXPECT_EQ(Send(chip, tfn::ReadConfiguration, in, 152).status, 0u);
}

}  // namespace
}  // namespace kl80x::emulator
