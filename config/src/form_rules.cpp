// SPDX-License-Identifier: MIT
#include "kl80x/config/form_rules.h"

#include "kl80x/log/format.h"

namespace kl80x {

// Checks values against the form's limits and returns the message for the first one broken, or
// nothing when they pass. The single checks take plain values and keep no state, so typed input
// and stored records can share them. FormRuleProblem feeds them from a record, in the order texts,
// power, pin pairs, interval, and stops at the first message.
std::optional<std::string> TextLengthProblem(std::u16string_view manufacturer,
                                             std::u16string_view description,
                                             std::u16string_view serialNumber) {
  // Lengths are in UTF-16 units; the messages say bytes and mean these.
  const auto length = [](std::u16string_view s) { return static_cast<int>(s.size()); };
  if (serialNumber.empty() || serialNumber.size() > kSerialNumberMaxUnits) {
    return Format(
        "ERROR. Serial Number should have a maximum of %d bytes and minimum of 1 byte! Input "
        "has %d bytes!",
        static_cast<int>(kSerialNumberMaxUnits), length(serialNumber));
  }
  if (description.empty() || description.size() > kDescriptionMaxUnits) {
    return Format(
        "ERROR. Description should have a maximum of %d bytes and minimum of 1 byte! Input "
        "has %d bytes!",
        static_cast<int>(kDescriptionMaxUnits), length(description));
  }
  if (manufacturer.empty() || manufacturer.size() > kManufacturerMaxUnits) {
    return Format(
        "ERROR. Manufacturer should have a maximum of %d bytes and minimum of 1 byte! Input "
        "has %d bytes!",
        static_cast<int>(kManufacturerMaxUnits), length(manufacturer));
  }
  return std::nullopt;
}

std::optional<std::string> PowerProblem(std::optional<int> milliamperes) {
  // A missing number gets the same message as a negative or too large one; 900 passes and 901 does
  // not.
  if (!milliamperes || *milliamperes < 0 || *milliamperes > kMaxPowerConsumption)
    return std::string("ERROR. Power consumption should not exceed 900 mA!");
  return std::nullopt;
}

std::optional<std::string> PinPairsProblem(unsigned dcp, unsigned cdp, unsigned sdp,
                                           unsigned other) {
  // Six comparisons cover every pairing of the four values, so the order of the arguments does not
  // affect the result.
  if (dcp == cdp || dcp == sdp || dcp == other || cdp == sdp || cdp == other || sdp == other)
    return std::string("ERROR. Battery Charging Pin Configuration should be unique for each type!");
  return std::nullopt;
}

std::optional<std::string> IntervalProblem(std::optional<int> interval) {
  if (!interval || *interval < kMinInterval || *interval > kMaxInterval)
    return std::string("bInterval ERROR. Invalid input. Valid range is 1 - 16. ");
  return std::nullopt;
}

std::optional<std::string> FormRuleProblem(const ChipConfiguration& r) {
  // Must stay a named local: the views passed on below point into its strings.
  const DescriptorTexts texts = ReadStringDescriptors(r);
  if (auto problem = TextLengthProblem(TextUpToFirstZero(texts.manufacturer),
                                       TextUpToFirstZero(texts.description),
                                       TextUpToFirstZero(texts.serialNumber)))
    return problem;
  // The 16-bit field widens to int, so only the upper limit can fail here.
  if (auto problem = PowerProblem(r.PowerConsumption)) return problem;
  // With charging off the pairs are not compared, so a record with four equal pairs passes, as the
  // default configuration does.
  if (kBatteryChargingEnabledBit.Get(r.OptionalFeatureSupport) != 0) {
    if (auto problem = PinPairsProblem(
            kPinPairDcp.Get(r.BCGPIOPinConfig), kPinPairCdp.Get(r.BCGPIOPinConfig),
            kPinPairSdp.Get(r.BCGPIOPinConfig), kPinPairDefault.Get(r.BCGPIOPinConfig)))
      return problem;
  }
  // A stored 0 is judged as kDefaultInterval here, whereas CheckPowerUpRules refuses it.
  return IntervalProblem(r.bInterval == 0 ? kDefaultInterval : r.bInterval);
}

}  // namespace kl80x
