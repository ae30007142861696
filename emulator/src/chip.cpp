// SPDX-License-Identifier: MIT
#include "chip.h"

#include <algorithm>

#include "driver_codes.h"
#include "kl80x/config/identity.h"
#include "kl80x/config/power_up_rules.h"
#include "kl80x/port/driver_port.h"
#include "kl80x/port/reply_layouts.h"
#include "kl80x/port/wire.h"

namespace kl80x::emulator {
namespace {

using port::wire::GetU16;
using port::wire::GetU32;
using port::wire::PutU16;
using port::wire::PutU32;
namespace win32 = port::win32;

using port::layout::kDeviceInformationSize;
constexpr std::uint32_t kDeviceInformationRequest = 17;
constexpr std::uint32_t kDeviceDescriptorSize = 18;
constexpr std::uint32_t kSetupSize = 8;
constexpr std::uint32_t kControlMinData = 512;
// Counted in the buffer size of every control request, on top of setup and data.
constexpr std::uint32_t kControlSpare = 2;
using port::layout::kStringAreaOffset;
using port::layout::kStringAreaSize;
using port::layout::kStringRequestSize;
constexpr std::uint8_t kVendorDeviceIn = 0xC0;
constexpr std::uint8_t kFirmwareVersionRequest = 0xF1;
constexpr std::uint8_t kRegisterReadRequest = 3;
constexpr std::uint16_t kRegisterValue = 0x0001;  // address 0x00018400, high half
constexpr std::uint16_t kRegisterIndex = 0x8400;  // low half
constexpr std::uint32_t kKL801RegisterBit = 1u << 25;

// A refusal carries only the error: no data, and no restart.
DriverReply Refuse(std::uint32_t error) {
  DriverReply r;
  r.status = error;
  return r;
}

bool AllZero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// The 8-bit text of a descriptor text: the low byte of each code unit up to the first zero one.
std::string LowBytes(std::u16string_view text, std::size_t limit) {
  // Cutting at the first zero unit comes before the limit, so nothing behind the terminator can
  // get into the text.
  text = TextUpToFirstZero(text);
  std::string s;
  for (char16_t u : text.substr(0, std::min(limit, text.size()))) {
    s.push_back(static_cast<char>(u & 0xFF));
  }
  // A low byte of 0 would end the text early on the other side: stop there as well.
  return s.substr(0, s.find('\0'));
}

}  // namespace

const char* RecordRefusal(const ChipConfiguration& r) {
  // The rules live with the record model, so that a programmer refuses what the chip would.
  const std::optional<PowerUpRefusal> refusal = CheckPowerUpRules(r);
  return refusal ? refusal->field : nullptr;
}

ChipConfigurationBytes MangledSerialNumber(const ChipConfigurationBytes& record) {
  // The serial number is the third descriptor of the area.
  constexpr std::size_t kAreaEnd = kStringDescriptorsOffset + kStringDescriptorsSize;
  std::size_t pos = kStringDescriptorsOffset;
  // Each descriptor starts with its own length, so two steps lead to the third. A length of 0
  // counts as 1 to keep the position moving.
  for (int i = 0; i < 2 && pos < kAreaEnd; ++i) pos += std::max<std::size_t>(record[pos], 1);
  // At least a two-byte header and one two-byte unit must fit before the area ends; otherwise
  // there is no character to change.
  if (pos + 4 > kAreaEnd) return record;
  // The stored length is not relied on: it is cut to what is left of the area.
  const std::size_t length = std::min<std::size_t>(record[pos], kAreaEnd - pos);
  if (length < 4) return record;
  // The division drops an odd trailing byte. Lengths 10 and 11 both hold four whole units, so the
  // last one starts at pos + 8.
  const std::size_t last = pos + 2 + (length - 2) / 2 * 2 - 2;  // low byte of the last unit
  ChipConfigurationBytes changed = record;
  const std::uint8_t c = record[last];
  // Any character other than a digit or letter becomes '0'. Digits and letters wrap within their
  // own range, '9' to '0' and 'Z' to 'A', so the result always differs from the original.
  std::uint8_t next = '0';
  if (c >= '0' && c <= '9') {
    next = c == '9' ? '0' : static_cast<std::uint8_t>(c + 1);
  } else if (c >= 'A' && c <= 'Z') {
    next = c == 'Z' ? 'A' : static_cast<std::uint8_t>(c + 1);
  } else if (c >= 'a' && c <= 'z') {
    next = c == 'z' ? 'a' : static_cast<std::uint8_t>(c + 1);
  }
  changed[last] = next;
  return changed;
}

ChipConfiguration DefaultFirmwareConfiguration(const BridgeProperties& p) {
  ChipConfiguration c = DefaultConfiguration();
  c.ProductID = p.variant == 800 ? kKL800ProductId : kKL801ProductId;
  if (p.gpioStrapped) {
    // Both pins low select 190 Mode. Otherwise the mode is 800: GPIO1 low gives 1 channel, GPIO0
    // low gives 2, and both high give 4.
    if (!p.gpio1 && !p.gpio0) {
      c.FIFOMode = 0;       // 190 Mode
      c.ChannelConfig = 2;  // 1 Channel
    } else {
      c.FIFOMode = 1;                    // 800 Mode
      c.ChannelConfig = !p.gpio1   ? 2   // 1 Channel
                        : !p.gpio0 ? 1   // 2 Channels
                                   : 0;  // 4 Channels
    }
  }
  // PowerUp fills this in afterwards, once it knows why the defaults are running.
  c.FlashEEPROMDetection = 0;
  return c;
}

EmulatedChip::EmulatedChip(BridgeProperties properties, FlashStore flash)
    : properties_(properties), flash_(std::move(flash)) {
  PowerUp();
}

void EmulatedChip::PowerUp() {
  // This must come before the load, since its outcome decides whether the stored record may be
  // used at all.
  if (pendingFlush_) {
    std::string ignored;
    if (!pendingFlush_->Run(ignored)) flushFailed_ = true;
    pendingFlush_.reset();
  }
  FlashContent stored = flash_.Load();
  // The flag is kept across power-ups, so the record is refused each time until a new write or
  // Program clears it.
  if (flushFailed_) stored.checksumValid = false;
  const ChipConfiguration record = Deserialize(stored.record);
  // The checksum is judged first; the fields of a record with a bad one are not examined.
  refusal_ = stored.checksumValid ? RecordRefusal(record) : "checksum";
  std::uint8_t detection = 0;
  if (refusal_ == nullptr) {
    running_ = record;
    detection = kCustomConfigUsed;
  } else {
    running_ = DefaultFirmwareConfiguration(properties_);
    detection = kCustomConfigInvalid;
    // The invalid bit is set for every refusal, the checksum bit only when the checksum was the
    // reason. A record refused for one of its fields therefore shows the first without the second.
    if (!stored.checksumValid) detection |= kCustomChecksumInvalid;
    if (properties_.gpioStrapped) detection |= kGpioInputUsed;
  }
  if (properties_.gpio0) detection |= kGpio0High;
  if (properties_.gpio1) detection |= kGpio1High;
  // Set last, because running_ was replaced as a whole above. This also overwrites whatever value
  // the stored record held in the field.
  running_.FlashEEPROMDetection = detection;
}

std::uint32_t EmulatedChip::Id() const {
  // The vendor is the high half: vendor 0x1234 with product 0x5678 gives 0x12345678.
  return (static_cast<std::uint32_t>(running_.VendorID) << 16) | running_.ProductID;
}

std::string EmulatedChip::SerialNumber() const {
  // Fifteen characters leave a zero byte at the end of the 16 bytes DeviceInformation has for the
  // serial number.
  return LowBytes(ReadStringDescriptors(running_).serialNumber, 15);
}

std::string EmulatedChip::Description() const {
  return LowBytes(ReadStringDescriptors(running_).description, 31);
}

std::uint32_t EmulatedChip::RegisterWord() const {
  return properties_.variant == 801 ? kKL801RegisterBit : 0;
}

// Decodes the request, applies an injected failure if one is due, and otherwise lets Serve answer.
DriverReply EmulatedChip::Handle(std::uint32_t code, std::span<const std::uint8_t> in,
                                 std::uint32_t outSize) {
  const auto function = FunctionOfCode(code);
  if (!function) return Refuse(win32::kInvalidParameter);
  // Injected failures come before the request's sizes are checked, so even a malformed request
  // uses one up. A count of 2 fails the next two requests of that function; the entry is then
  // removed.
  if (const auto it = faults_.failNext.find(*function);
      it != faults_.failNext.end() && it->second.count > 0) {
    const std::uint32_t error = it->second.error;
    if (--it->second.count == 0) faults_.failNext.erase(it);
    return Refuse(error);
  }
  DriverReply reply = Serve(*function, in, outSize);
  if (reply.data.size() > outSize) reply.data.resize(outSize);  // never more than asked for
  return reply;
}

// Each case checks its exact sizes and breaks out on a mismatch, so malformed and unknown requests
// share the invalid-parameter refusal at the end.
DriverReply EmulatedChip::Serve(std::uint32_t function, std::span<const std::uint8_t> in,
                                std::uint32_t outSize) {
  const auto sizes = [&](std::uint32_t inSize, std::uint32_t expectedOut) {
    return in.size() == inSize && outSize == expectedOut;
  };
  DriverReply reply;
  switch (function) {
    case fn::Probe:
      if (!sizes(4, 4)) break;
      reply.data.assign(in.begin(), in.end());
      return reply;

    case fn::DeviceInformation: {
      if (!sizes(kDeviceInformationSize, kDeviceInformationSize) ||
          GetU32(in.data()) != kDeviceInformationRequest || !AllZero(in.subspan(4)))
        break;
      // The zeros also end the two texts, which are copied without a terminator.
      reply.data.assign(kDeviceInformationSize, 0);
      if (faults_.failInformation) {
        // The request itself succeeds here; only the status word in the data reports the failure,
        // so a caller that looks at the driver status alone misses it.
        PutU32(&reply.data[0], 1);
        return reply;
      }
      PutU32(&reply.data[8], Id());
      const std::string serial = SerialNumber();
      const std::string description = Description();
      std::copy(serial.begin(), serial.end(), reply.data.begin() + 16);
      std::copy(description.begin(), description.end(), reply.data.begin() + 32);
      return reply;
    }

    case fn::DriverVersion:
      if (!sizes(0, 4)) break;
      reply.data.assign(4, 0);
      PutU32(reply.data.data(), properties_.driverVersion);
      return reply;

    case fn::ReadConfiguration: {
      if (!sizes(kChipConfigurationSize, kChipConfigurationSize)) break;
      // The running configuration is returned, not the flash: after a refused record the caller
      // sees the defaults, with the detection bits that tell why.
      const ChipConfigurationBytes bytes = Serialize(running_);
      reply.data.assign(bytes.begin(), bytes.end());
      return reply;
    }

    case fn::WriteConfiguration: {
      if (!sizes(kChipConfigurationSize, kChipConfigurationSize)) break;
      ChipConfigurationBytes record{};
      std::copy(in.begin(), in.end(), record.begin());
      if (faults_.mangleWrites > 0) {
        // Counted down for each write, whether or not the store then succeeds.
        --faults_.mangleWrites;
        DriverReply reply = StoreAndRestart(MangledSerialNumber(record));
        // The reply echoes what was sent, as after a good write.
        if (reply.status == 0) reply.data.assign(record.begin(), record.end());
        return reply;
      }
      return StoreAndRestart(record);
    }

    case fn::EraseConfiguration:
      if (!sizes(kChipConfigurationSize, kChipConfigurationSize) || !AllZero(in)) break;
      // An erase is stored as a record of zeros on the same path as a write, so it also leaves a
      // flush pending and asks for a restart.
      return StoreAndRestart(ChipConfigurationBytes{});

    case fn::DeviceDescriptor: {
      if (!sizes(kDeviceDescriptorSize, kDeviceDescriptorSize) || !AllZero(in)) break;
      auto& d = reply.data;
      d.assign(kDeviceDescriptorSize, 0);
      d[0] = kDeviceDescriptorSize;
      d[1] = 1;  // device descriptor
      PutU16(&d[2], properties_.bcdUSB);
      // From USB 3 on this byte is an exponent; below that it is the packet size in bytes itself.
      d[7] = properties_.bcdUSB >= 0x0300 ? 9 : 64;  // SuperSpeed gives 2^9
      PutU16(&d[8], running_.VendorID);
      PutU16(&d[10], running_.ProductID);
      // The descriptor has 16 bits here, so the upper half of the firmware version is dropped.
      PutU16(&d[12], static_cast<std::uint16_t>(properties_.firmwareVersion));
      // These three are the string indexes of manufacturer, product and serial number, the same 1
      // to 3 that StringDescriptor accepts. The last byte is the number of configurations.
      d[14] = 1;
      d[15] = 2;
      d[16] = 3;
      d[17] = 1;
      return reply;
    }

    case fn::ControlRequest:
      return ControlRequest(in, outSize);

    case fn::StringDescriptor:
      return StringDescriptor(in, outSize);

    case fn::ConfirmOpen:
      if (!sizes(0, 0)) break;
      return reply;

    default:
      break;
  }
  return Refuse(win32::kInvalidParameter);
}

DriverReply EmulatedChip::ControlRequest(std::span<const std::uint8_t> in, std::uint32_t outSize) {
  // The setup packet must be complete before its fields are read below.
  if (in.size() < kSetupSize) return Refuse(win32::kInvalidParameter);
  const std::uint8_t requestType = in[0];
  const std::uint8_t request = in[1];
  const std::uint16_t value = GetU16(&in[2]);
  const std::uint16_t index = GetU16(&in[4]);
  const std::uint16_t length = GetU16(&in[6]);
  // The data area is exactly wLength bytes (the firmware-version query) or, for a general
  // control transfer, at least 512.
  const std::uint32_t exact = kSetupSize + length + kControlSpare;
  // For a length of 4 the exact size is 8 + 4 + 2 = 14 and the padded one 8 + 512 + 2 = 522. From
  // 512 upwards both are the same.
  const std::uint32_t padded =
      kSetupSize + std::max<std::uint32_t>(length, kControlMinData) + kControlSpare;
  const std::uint32_t expected = static_cast<std::uint32_t>(in.size());
  if ((expected != exact && expected != padded) || outSize != expected)
    return Refuse(win32::kInvalidParameter);

  std::uint32_t word = 0;
  // Two vendor reads are known. With failRegister set the register read falls through to the
  // refusal, as an unknown request does.
  if (requestType == kVendorDeviceIn && request == kFirmwareVersionRequest && value == 0 &&
      index == 0) {
    word = properties_.firmwareVersion;
  } else if (requestType == kVendorDeviceIn && request == kRegisterReadRequest &&
             value == kRegisterValue && index == kRegisterIndex && !faults_.failRegister) {
    word = RegisterWord();
  } else {
    return Refuse(win32::kGenFailure);  // the device stalls the request
  }
  DriverReply reply;
  // The reply repeats the setup packet, then the data area, zeroed up to the full size that was
  // asked for.
  reply.data.assign(in.begin(), in.begin() + kSetupSize);
  reply.data.resize(expected, 0);
  std::uint8_t bytes[4];
  PutU32(bytes, word);
  // At most the word's four bytes are copied, and fewer when the request's length is smaller; a
  // length of 0 returns no data but still succeeds.
  std::copy(bytes, bytes + std::min<std::uint32_t>(length, 4), reply.data.begin() + kSetupSize);
  return reply;
}

DriverReply EmulatedChip::StringDescriptor(std::span<const std::uint8_t> in,
                                           std::uint32_t outSize) {
  // A wrong layout is an invalid parameter, while a well-formed request for an index outside 1 to
  // 3 fails below as the device's own answer.
  if (in.size() != kStringRequestSize || outSize != kStringRequestSize || in[0] != 3 ||
      in[2] != 0 || in[3] != 0 || GetU32(&in[4]) != kStringAreaSize || GetU32(&in[8]) != 0)
    return Refuse(win32::kInvalidParameter);
  const std::uint8_t wanted = in[1];
  if (wanted < 1 || wanted > 3) return Refuse(win32::kGenFailure);

  const ChipConfigurationBytes bytes = Serialize(running_);
  constexpr std::size_t kAreaEnd = kStringDescriptorsOffset + kStringDescriptorsSize;
  std::size_t pos = kStringDescriptorsOffset;
  // Steps over the descriptors before the wanted one by their length bytes. With lengths 10 and
  // 32, the third starts 42 bytes into the area.
  for (std::uint8_t i = 1; i < wanted && pos < kAreaEnd; ++i) pos += bytes[pos];
  DriverReply reply;
  reply.data.assign(in.begin(), in.begin() + kStringAreaOffset);
  reply.data.resize(kStringRequestSize, 0);
  // If the lengths lead past the area, the reply still succeeds with its string area left zero. A
  // descriptor that would run over the end is cut there.
  if (pos < kAreaEnd) {
    const std::size_t length = std::min<std::size_t>(bytes[pos], kAreaEnd - pos);
    std::copy(bytes.begin() + pos, bytes.begin() + pos + length,
              reply.data.begin() + kStringAreaOffset);
  }
  return reply;
}

DriverReply EmulatedChip::StoreAndRestart(const ChipConfigurationBytes& record) {
  // Only the flash file changes here. running_ keeps the old configuration until PowerUp, and the
  // flush waits for TakeFlush or that power-up.
  pendingFlush_ = flash_.Write(record);
  if (!pendingFlush_) return Refuse(win32::kGenFailure);
  // A new record was written, so an earlier flush failure no longer applies; after a refused write
  // the flag stays as it was.
  flushFailed_ = false;
  DriverReply reply;
  reply.data.assign(record.begin(), record.end());
  reply.restart = true;
  return reply;
}

}  // namespace kl80x::emulator
