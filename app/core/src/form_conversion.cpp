#include "kl80x/app/form_conversion.h"

#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kl80x/app/control_ids.h"
#include "kl80x/app/control_rules.h"
#include "kl80x/log/format.h"
#include "kl80x/log/logger.h"

namespace kl80x {

namespace {

// The blanks that a numeric conversion of scanf skips (the C locale's isspace).
bool IsBlank(char16_t c) {
  return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r';
}

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Scans `text` as scanf("0x%04X") would, reading nothing past the text:
//  - the literal "0" and lower-case "x" must be the first two characters (a literal in the
//    format skips no blanks, so " 0x12" and "0X12" convert nothing);
//  - then blanks are skipped (they do not count towards the width);
//  - then at most four characters: an optional "+", an optional "0x"/"0X" prefix, hex digits.
//    A lone "0" before the prefix counts as a converted digit, so "0x0x" gives 0.
// Nothing converted gives no value. A minus sign converts nothing as well: scanf would wrap
// "0x-1" round to 0xFFFF, an identifier the user never typed.
// Four characters at most keep the value within 16 bits.
std::optional<std::uint16_t> ScanHexIdentifier(std::u16string_view text) {
  if (text.size() < 2 || text[0] != u'0' || text[1] != u'x') return std::nullopt;
  std::size_t i = 2;
  while (i < text.size() && IsBlank(text[i])) ++i;

  int width = 4;
  if (i < text.size() && text[i] == u'-') return std::nullopt;
  if (i < text.size() && text[i] == u'+') {
    ++i;
    --width;
  }
  unsigned value = 0;
  int digits = 0;
  if (width > 0 && i < text.size() && text[i] == u'0') {
    ++i;
    --width;
    ++digits;
    if (width > 0 && i < text.size() && (text[i] == u'x' || text[i] == u'X')) {
      ++i;
      --width;
    }
  }
  while (width > 0 && i < text.size()) {
    const int d = HexDigit(text[i]);
    if (d < 0) break;
    value = value * 16 + static_cast<unsigned>(d);
    ++digits;
    ++i;
    --width;
  }
  if (digits == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Scans `text` as scanf("%d") would: blanks skipped, an optional sign, decimal digits. Nothing
// converted gives no value. A number beyond the range of int is held at INT_MIN or INT_MAX
// (scanf's own result would be undefined), which every caller's range check then refuses.
std::optional<int> ScanDecimal(std::u16string_view text) {
  std::size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
    negative = text[i] == u'-';
    ++i;
  }
  constexpr long long kLimit = static_cast<long long>(INT_MAX) + 1;
  long long magnitude = 0;
  bool any = false;
  while (i < text.size() && text[i] >= u'0' && text[i] <= u'9') {
    any = true;
    if (magnitude <= kLimit) magnitude = magnitude * 10 + (text[i] - u'0');
    ++i;
  }
  if (!any) return std::nullopt;
  if (magnitude > kLimit) magnitude = kLimit;
  long long value = negative ? -magnitude : magnitude;
  if (value > INT_MAX) value = INT_MAX;
  return static_cast<int>(value);
}

bool Bit(unsigned word, unsigned bit) {
  return ((word >> bit) & 1u) != 0;
}

// A position as the two bits it fills: only the bits of the field are ever touched.
unsigned Pair(int position) {
  return static_cast<unsigned>(position) & 3u;
}

}  // namespace

void SaveDataToUI(FormAccess& form, ChipConfiguration* record, std::uint32_t firmwareVersion) {
  LogDiagnostic("SaveDataToUI");
  if (record == nullptr) return;
  ChipConfiguration& r = *record;
  const bool newerFirmware = firmwareVersion > kNewerFirmwareAbove;

  form.SetText(ids::kVendorId, ToUtf16(Format("0x%04X", r.VendorID)));
  form.SetText(ids::kProductId, ToUtf16(Format("0x%04X", r.ProductID)));

  // A text ends at its first zero unit, as the field would show it.
  const DescriptorTexts texts = ReadStringDescriptors(r);
  form.SetText(ids::kManufacturer, TextUpToFirstZero(texts.manufacturer));
  form.SetText(ids::kDescription, TextUpToFirstZero(texts.description));
  form.SetText(ids::kSerialNumber, TextUpToFirstZero(texts.serialNumber));

  const bool selfPowered = Bit(r.PowerAttributes, 6);
  form.SetChecked(ids::kSelfPowered, selfPowered);
  form.SetChecked(ids::kBusPowered, !selfPowered);
  form.SetChecked(ids::kRemoteWakeup, Bit(r.PowerAttributes, 5));

  form.SetText(ids::kMaxPower, ToUtf16(Format("%d", r.PowerConsumption)));

  // Codes are positions as they are: a code the list lacks leaves it without a selection.
  form.Select(ids::kFifoClock, r.FIFOClock);
  form.Select(ids::kFifoMode, r.FIFOMode);
  form.Select(ids::kChannelConfig, r.ChannelConfig);

  form.Select(ids::kFifoClockStrength, static_cast<int>((r.MSIOControl >> 4) & 3u));
  form.Select(ids::kFifoDataStrength, static_cast<int>(r.MSIOControl & 3u));
  form.Select(ids::kGpio0Strength, static_cast<int>((r.GPIOControl >> 8) & 3u));
  form.Select(ids::kGpio1Strength, static_cast<int>((r.GPIOControl >> 10) & 3u));

  const unsigned features = r.OptionalFeatureSupport;
  const bool ignoreUnderrun = Bit(features, 1);
  form.SetChecked(ids::kIgnoreSessionUnderrun, ignoreUnderrun);
  if (ignoreUnderrun && !newerFirmware) {
    form.SetChecked(ids::kOnMaxPacketSize, true);
    form.SetChecked(ids::kOnBusWidth, false);
    form.Enable(ids::kOnMaxPacketSize, true);
    form.Enable(ids::kOnBusWidth, false);
  } else if (ignoreUnderrun) {
    form.SetChecked(ids::kOnBusWidth, (features & kUnderrunDisabledMask) != 0);
    form.SetChecked(ids::kOnMaxPacketSize, !form.Checked(ids::kOnBusWidth));
    form.Enable(ids::kOnMaxPacketSize, true);
    form.Enable(ids::kOnBusWidth, true);
  } else {
    form.Enable(ids::kOnMaxPacketSize, false);
    form.Enable(ids::kOnBusWidth, false);
  }

  form.SetChecked(ids::kNotificationCh1, Bit(features, 2));
  form.SetChecked(ids::kNotificationCh2, Bit(features, 3));
  form.SetChecked(ids::kNotificationCh3, Bit(features, 4));
  form.SetChecked(ids::kNotificationCh4, Bit(features, 5));

  const bool charging = Bit(features, 0);
  form.SetChecked(ids::kBatteryCharging, charging);
  if (charging) {
    const unsigned pins = r.BCGPIOPinConfig;
    form.Select(ids::kPinDcp, static_cast<int>((pins >> 6) & 3u));
    form.Select(ids::kPinCdp, static_cast<int>((pins >> 4) & 3u));
    form.Select(ids::kPinSdp, static_cast<int>((pins >> 2) & 3u));
    form.Select(ids::kPinDefault, static_cast<int>(pins & 3u));
  }
  for (const int id : {ids::kPinDcp, ids::kPinCdp, ids::kPinSdp, ids::kPinDefault}) {
    form.Enable(id, charging);
  }

  if (r.bInterval == 0) r.bInterval = 9;
  form.SetText(ids::kInterval, ToUtf16(Format("%d", r.bInterval)));
  form.Enable(ids::kInterval, newerFirmware);
}

bool SaveDataFromUI(FormAccess& form, ChipConfiguration* record) {
  LogDiagnostic("SaveDataFromUI");
  if (record == nullptr) return false;
  ChipConfiguration& r = *record;

  // The length counts the whole text, including anything after the scanned number.
  const std::u16string vendor = form.Text(ids::kVendorId);
  const std::optional<std::uint16_t> vendorId = ScanHexIdentifier(vendor);
  if (!vendorId) {
    LogUserFacing("ERROR. Vendor ID should be in hex format!");
    return false;
  }
  if (vendor.size() > 6) {
    LogUserFacing("ERROR. Vendor ID should be have a 16-bit value!");
    return false;
  }
  r.VendorID = *vendorId;

  const std::u16string product = form.Text(ids::kProductId);
  const std::optional<std::uint16_t> productId = ScanHexIdentifier(product);
  if (!productId) {
    LogUserFacing("ERROR. Product ID should be in hex format!");
    return false;
  }
  if (product.size() > 6) {
    LogUserFacing("ERROR. Product ID should be have a 16-bit value!");
    return false;
  }
  r.ProductID = *productId;

  const std::u16string manufacturer = form.Text(ids::kManufacturer);
  const std::u16string description = form.Text(ids::kDescription);
  const std::u16string serialNumber = form.Text(ids::kSerialNumber);
  // Lengths are in UTF-16 units; the messages say bytes and mean these.
  const auto length = [](const std::u16string& s) { return static_cast<int>(s.size()); };
  if (serialNumber.empty() || serialNumber.size() > kSerialNumberMaxUnits) {
    LogUserFacing(
        "ERROR. Serial Number should have a maximum of %d bytes and minimum of 1 byte! Input "
        "has %d bytes!",
        static_cast<int>(kSerialNumberMaxUnits), length(serialNumber));
    return false;
  }
  if (description.empty() || description.size() > kDescriptionMaxUnits) {
    LogUserFacing(
        "ERROR. Description should have a maximum of %d bytes and minimum of 1 byte! Input "
        "has %d bytes!",
        static_cast<int>(kDescriptionMaxUnits), length(description));
    return false;
  }
  if (manufacturer.empty() || manufacturer.size() > kManufacturerMaxUnits) {
    LogUserFacing(
        "ERROR. Manufacturer should have a maximum of %d bytes and minimum of 1 byte! Input "
        "has %d bytes!",
        static_cast<int>(kManufacturerMaxUnits), length(manufacturer));
    return false;
  }
  // The lengths were checked against the same limits, so the build cannot refuse them.
  if (!BuildStringDescriptors(r, manufacturer, description, serialNumber)) return false;

  std::uint8_t attributes = 0x80;
  if (form.Checked(ids::kSelfPowered)) attributes |= 0x40;
  if (form.Checked(ids::kRemoteWakeup)) attributes |= 0x20;
  r.PowerAttributes = attributes;

  const std::optional<int> power = ScanDecimal(form.Text(ids::kMaxPower));
  if (!power || *power < 0 || *power > 900) {
    LogUserFacing("ERROR. Power consumption should not exceed 900 mA!");
    return false;
  }
  r.PowerConsumption = static_cast<std::uint16_t>(*power);

  // No selection (-1) gives 1, as its lowest bit says.
  r.FIFOClock = static_cast<std::uint8_t>(form.Position(ids::kFifoClock) & 1);
  r.FIFOMode = static_cast<std::uint8_t>(form.Position(ids::kFifoMode) & 1);

  // 190 Mode carries one channel only; the form is corrected so that it shows what is written.
  if (r.FIFOMode == 0 && form.Position(ids::kChannelConfig) < 2) {
    form.Select(ids::kChannelConfig, 2);
  }
  r.ChannelConfig =
      static_cast<std::uint8_t>(static_cast<std::uint8_t>(form.Position(ids::kChannelConfig)) % 5);

  const bool ignoreUnderrun = form.Checked(ids::kIgnoreSessionUnderrun);
  unsigned features = ignoreUnderrun ? kDisableCancelOnUnderrun : 0u;
  if (ignoreUnderrun && form.Checked(ids::kOnBusWidth)) features |= kUnderrunDisabledMask;
  if (form.Checked(ids::kBatteryCharging)) features |= kBatteryChargingEnabled;
  if (form.Checked(ids::kNotificationCh1)) features |= 0x04;
  if (form.Checked(ids::kNotificationCh2)) features |= 0x08;
  if (form.Checked(ids::kNotificationCh3)) features |= 0x10;
  if (form.Checked(ids::kNotificationCh4)) features |= 0x20;
  r.OptionalFeatureSupport = static_cast<std::uint16_t>(features);

  if ((features & kBatteryChargingEnabled) != 0) {
    const unsigned dcp = Pair(form.Position(ids::kPinDcp));
    const unsigned cdp = Pair(form.Position(ids::kPinCdp));
    const unsigned sdp = Pair(form.Position(ids::kPinSdp));
    const unsigned other = Pair(form.Position(ids::kPinDefault));
    // Compared as the pairs that are stored, so two different entries never share a pair.
    if (dcp == cdp || dcp == sdp || dcp == other || cdp == sdp || cdp == other || sdp == other) {
      LogUserFacing("ERROR. Battery Charging Pin Configuration should be unique for each type!");
      return false;
    }
    r.BCGPIOPinConfig = static_cast<std::uint8_t>(dcp << 6 | cdp << 4 | sdp << 2 | other);
    LogUserFacing("BatteryChargingGPIOConfig: 0x%X", static_cast<unsigned>(r.BCGPIOPinConfig));
  } else {
    r.BCGPIOPinConfig = 0;
  }

  r.MSIOControl = kMSIOControlFixedBits | Pair(form.Position(ids::kFifoDataStrength)) |
                  Pair(form.Position(ids::kFifoClockStrength)) << 4;
  r.GPIOControl = Pair(form.Position(ids::kGpio0Strength)) << 8 |
                  Pair(form.Position(ids::kGpio1Strength)) << 10;

  const std::optional<int> interval = ScanDecimal(form.Text(ids::kInterval));
  if (!interval || *interval < 1 || *interval > 16) {
    LogUserFacing("bInterval ERROR. Invalid input. Valid range is 1 - 16. ");
    return false;
  }
  r.bInterval = static_cast<std::uint8_t>(*interval);
  return true;
}

}  // namespace kl80x
