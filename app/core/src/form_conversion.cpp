// SPDX-License-Identifier: MIT
#include "kl80x/app/form_conversion.h"

#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kl80x/app/control_ids.h"
#include "kl80x/app/control_rules.h"
#include "kl80x/config/form_rules.h"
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

  const bool selfPowered = kSelfPoweredBit.Get(r.PowerAttributes) != 0;
  form.SetChecked(ids::kSelfPowered, selfPowered);
  form.SetChecked(ids::kBusPowered, !selfPowered);
  form.SetChecked(ids::kRemoteWakeup, kRemoteWakeupBit.Get(r.PowerAttributes) != 0);

  form.SetText(ids::kMaxPower, ToUtf16(Format("%d", r.PowerConsumption)));

  // Codes are positions as they are: a code the list lacks leaves it without a selection.
  form.Select(ids::kFifoClock, r.FIFOClock);
  form.Select(ids::kFifoMode, r.FIFOMode);
  form.Select(ids::kChannelConfig, r.ChannelConfig);

  form.Select(ids::kFifoClockStrength, static_cast<int>(kFifoClockStrengthBits.Get(r.MSIOControl)));
  form.Select(ids::kFifoDataStrength, static_cast<int>(kFifoDataStrengthBits.Get(r.MSIOControl)));
  form.Select(ids::kGpio0Strength, static_cast<int>(kGpio0StrengthBits.Get(r.GPIOControl)));
  form.Select(ids::kGpio1Strength, static_cast<int>(kGpio1StrengthBits.Get(r.GPIOControl)));

  const unsigned features = r.OptionalFeatureSupport;
  const bool ignoreUnderrun = kDisableCancelOnUnderrunBit.Get(features) != 0;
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

  const unsigned notify = kNotificationEnabledBits.shift;
  form.SetChecked(ids::kNotificationCh1, Bit(features, notify));
  form.SetChecked(ids::kNotificationCh2, Bit(features, notify + 1));
  form.SetChecked(ids::kNotificationCh3, Bit(features, notify + 2));
  form.SetChecked(ids::kNotificationCh4, Bit(features, notify + 3));

  const bool charging = kBatteryChargingEnabledBit.Get(features) != 0;
  form.SetChecked(ids::kBatteryCharging, charging);
  if (charging) {
    const unsigned pins = r.BCGPIOPinConfig;
    form.Select(ids::kPinDcp, static_cast<int>(kPinPairDcp.Get(pins)));
    form.Select(ids::kPinCdp, static_cast<int>(kPinPairCdp.Get(pins)));
    form.Select(ids::kPinSdp, static_cast<int>(kPinPairSdp.Get(pins)));
    form.Select(ids::kPinDefault, static_cast<int>(kPinPairDefault.Get(pins)));
  }
  for (const int id : {ids::kPinDcp, ids::kPinCdp, ids::kPinSdp, ids::kPinDefault}) {
    form.Enable(id, charging);
  }

  if (r.bInterval == 0) r.bInterval = kDefaultInterval;
  form.SetText(ids::kInterval, ToUtf16(Format("%d", r.bInterval)));
  form.Enable(ids::kInterval, newerFirmware);
}

FormConversion ConvertFormToRecord(FormAccess& form, ChipConfiguration& r,
                                   std::vector<std::string>* notes) {
  using Problem = tl::unexpected<std::string>;

  // The length counts the whole text, including anything after the scanned number.
  const std::u16string vendor = form.Text(ids::kVendorId);
  const std::optional<std::uint16_t> vendorId = ScanHexIdentifier(vendor);
  if (!vendorId) return Problem("ERROR. Vendor ID should be in hex format!");
  if (vendor.size() > 6) return Problem("ERROR. Vendor ID should be have a 16-bit value!");
  r.VendorID = *vendorId;

  const std::u16string product = form.Text(ids::kProductId);
  const std::optional<std::uint16_t> productId = ScanHexIdentifier(product);
  if (!productId) return Problem("ERROR. Product ID should be in hex format!");
  if (product.size() > 6) return Problem("ERROR. Product ID should be have a 16-bit value!");
  r.ProductID = *productId;

  const std::u16string manufacturer = form.Text(ids::kManufacturer);
  const std::u16string description = form.Text(ids::kDescription);
  const std::u16string serialNumber = form.Text(ids::kSerialNumber);
  if (auto problem = TextLengthProblem(manufacturer, description, serialNumber))
    return Problem(std::move(*problem));
  // The lengths were checked against the same limits, so the build cannot refuse them.
  if (!BuildStringDescriptors(r, manufacturer, description, serialNumber))
    return Problem("the texts do not fit the string descriptors");

  std::uint32_t attributes = kPowerAttributesBit7.Mask();
  attributes = kSelfPoweredBit.Put(attributes, form.Checked(ids::kSelfPowered) ? 1u : 0u);
  attributes = kRemoteWakeupBit.Put(attributes, form.Checked(ids::kRemoteWakeup) ? 1u : 0u);
  r.PowerAttributes = static_cast<std::uint8_t>(attributes);

  const std::optional<int> power = ScanDecimal(form.Text(ids::kMaxPower));
  if (auto problem = PowerProblem(power)) return Problem(std::move(*problem));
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
  std::uint32_t features = 0;
  features = kDisableCancelOnUnderrunBit.Put(features, ignoreUnderrun ? 1u : 0u);
  // The four channels' session-close bits are set together, and only with underrun ignored.
  if (ignoreUnderrun && form.Checked(ids::kOnBusWidth))
    features = kUnderrunDisabledBits.Put(features, 0xFu);
  features =
      kBatteryChargingEnabledBit.Put(features, form.Checked(ids::kBatteryCharging) ? 1u : 0u);
  const int notification[] = {ids::kNotificationCh1, ids::kNotificationCh2, ids::kNotificationCh3,
                              ids::kNotificationCh4};
  for (unsigned channel = 0; channel < 4; ++channel) {
    if (form.Checked(notification[channel]))
      features |= 1u << (kNotificationEnabledBits.shift + channel);
  }
  r.OptionalFeatureSupport = static_cast<std::uint16_t>(features);

  if (kBatteryChargingEnabledBit.Get(features) != 0) {
    const unsigned dcp = Pair(form.Position(ids::kPinDcp));
    const unsigned cdp = Pair(form.Position(ids::kPinCdp));
    const unsigned sdp = Pair(form.Position(ids::kPinSdp));
    const unsigned other = Pair(form.Position(ids::kPinDefault));
    // Compared as the pairs that are stored, so two different entries never share a pair.
    if (auto problem = PinPairsProblem(dcp, cdp, sdp, other)) return Problem(std::move(*problem));
    std::uint32_t pins = 0;
    pins = kPinPairDcp.Put(pins, dcp);
    pins = kPinPairCdp.Put(pins, cdp);
    pins = kPinPairSdp.Put(pins, sdp);
    pins = kPinPairDefault.Put(pins, other);
    r.BCGPIOPinConfig = static_cast<std::uint8_t>(pins);
    if (notes != nullptr)
      notes->push_back(Format("BatteryChargingGPIOConfig: 0x%X", static_cast<unsigned>(pins)));
  } else {
    r.BCGPIOPinConfig = 0;
  }

  r.MSIOControl = kFifoClockStrengthBits.Put(
      kFifoDataStrengthBits.Put(kMSIOControlFixedBits, Pair(form.Position(ids::kFifoDataStrength))),
      Pair(form.Position(ids::kFifoClockStrength)));
  r.GPIOControl =
      kGpio1StrengthBits.Put(kGpio0StrengthBits.Put(0, Pair(form.Position(ids::kGpio0Strength))),
                             Pair(form.Position(ids::kGpio1Strength)));

  const std::optional<int> interval = ScanDecimal(form.Text(ids::kInterval));
  if (auto problem = IntervalProblem(interval)) return Problem(std::move(*problem));
  r.bInterval = static_cast<std::uint8_t>(*interval);
  return {};
}

bool SaveDataFromUI(FormAccess& form, ChipConfiguration* record) {
  LogDiagnostic("SaveDataFromUI");
  if (record == nullptr) return false;
  std::vector<std::string> notes;
  const FormConversion converted = ConvertFormToRecord(form, *record, &notes);
  for (const std::string& note : notes) LogUserFacing("%s", note);
  if (!converted) LogUserFacing("%s", converted.error());
  return converted.has_value();
}

}  // namespace kl80x
