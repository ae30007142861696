// SPDX-License-Identifier: MIT
#include "kl80x/config/power_up_rules.h"

#include "kl80x/log/format.h"

namespace kl80x {

// Decides whether a stored record would run at power-up by testing one rule after another and
// returning the field and reason of the first that fails. CheckForSetting goes first, and the
// later tests look at single fields or at two that depend on each other. The record is judged as
// stored, with no defaults put in, so a record can pass FormRuleProblem and still be refused here.
std::optional<PowerUpRefusal> CheckPowerUpRules(const ChipConfiguration& r) {
  if (!CheckForSetting(r)) {
    // CheckForSetting answers only yes or no, so the cause is found by elimination: when the clock
    // code is 0 or 1, the descriptors must have failed.
    if (r.FIFOClock > 1) {
      return PowerUpRefusal{"FIFOClock",
                            Format("FIFOClock %u is neither 0 (100 MHz) nor 1 (66 MHz)",
                                   static_cast<unsigned>(r.FIFOClock))};
    }
    return PowerUpRefusal{"StringDescriptors",
                          "the string descriptors break the check for setting (lengths, type 3, "
                          "printable characters without commas, a serial number of letters and "
                          "digits only)"};
  }
  if (r.FIFOMode > 1) {
    return PowerUpRefusal{"FIFOMode", Format("FIFOMode %u is neither 0 (190 Mode) nor 1 (800 Mode)",
                                             static_cast<unsigned>(r.FIFOMode))};
  }
  if (r.ChannelConfig > 4) {
    return PowerUpRefusal{"ChannelConfig", Format("ChannelConfig %u is outside 0 to 4",
                                                  static_cast<unsigned>(r.ChannelConfig))};
  }
  // The test above has capped the code at 4, so 190 Mode is left with 2 to 4. ChannelConfig 1 is
  // refused with FIFOMode 0 but accepted with FIFOMode 1.
  if (r.FIFOMode == 0 && r.ChannelConfig < 2) {
    return PowerUpRefusal{
        "ChannelConfig",
        Format("ChannelConfig %u carries more than one channel, which 190 Mode does not take "
               "(1 Channel, 1 OUT Pipe or 1 IN Pipe only)",
               static_cast<unsigned>(r.ChannelConfig))};
  }
  if (r.bInterval < 1 || r.bInterval > 16) {
    return PowerUpRefusal{
        "bInterval", Format("bInterval %u is outside 1 to 16", static_cast<unsigned>(r.bInterval))};
  }
  if (r.PowerConsumption > 900) {
    return PowerUpRefusal{"PowerConsumption", Format("PowerConsumption %u mA is above 900 mA",
                                                     static_cast<unsigned>(r.PowerConsumption))};
  }
  // Bits 5 and 6 are free: 0xE0 passes, 0x60 fails for lack of bit 7, and 0xE1 fails because bit 0
  // is set.
  if (kPowerAttributesBit7.Get(r.PowerAttributes) == 0 ||
      kPowerAttributesLowBits.Get(r.PowerAttributes) != 0) {
    return PowerUpRefusal{"PowerAttributes",
                          Format("PowerAttributes 0x%02X must have bit 7 set and bits 4-0 clear",
                                 static_cast<unsigned>(r.PowerAttributes))};
  }
  if (kFeatureUnusedBits.Get(r.OptionalFeatureSupport) != 0) {
    return PowerUpRefusal{"OptionalFeatureSupport",
                          Format("OptionalFeatureSupport 0x%04X must have bits 10-15 clear",
                                 static_cast<unsigned>(r.OptionalFeatureSupport))};
  }
  if ((r.OptionalFeatureSupport & kBatteryChargingEnabled) != 0) {
    // Indexed by the pair's value, so the runs in kPinPairs must stay two bits wide. A
    // BCGPIOPinConfig of 0x00 marks pair 0 on the first pass and is refused on the second.
    bool seen[4] = {};
    for (const BitRange& pin : kPinPairs) {
      const std::uint32_t pair = pin.Get(r.BCGPIOPinConfig);
      if (seen[pair]) {
        return PowerUpRefusal{
            "BCGPIOPinConfig",
            Format("BCGPIOPinConfig 0x%02X repeats a pin pair while battery charging is on",
                   static_cast<unsigned>(r.BCGPIOPinConfig))};
      }
      seen[pair] = true;
    }
  }
  // Compared with the whole mask because both bits are required; a plain non-zero test would
  // accept a record with just one of them.
  if ((r.MSIOControl & kMSIOControlFixedBits) != kMSIOControlFixedBits) {
    return PowerUpRefusal{"MSIOControl", Format("MSIOControl 0x%08X must have bits 11 and 16 set",
                                                static_cast<unsigned>(r.MSIOControl))};
  }
  return std::nullopt;
}

}  // namespace kl80x
