// SPDX-License-Identifier: MIT
#include "kl80x/config/report.h"

#include <string_view>

#include "kl80x/log/format.h"
#include "kl80x/log/logger.h"

namespace kl80x {

namespace {

// The drop-down text of `code` in the run [first, first + count), or "INVALID" outside it.
std::u16string_view CodeText(std::uint8_t code, std::size_t first, std::size_t count) {
  // The bound is tested before `first` is added, because the table is shared by several runs: a
  // code past its own run would otherwise pick up an entry outside it. With a count of 2, codes 0
  // and 1 have a text and code 2 is "INVALID".
  if (code >= count) return u"INVALID";
  return g_comboItemTexts[first + code];
}

// Shifts the wanted bit down to position 0 and masks the rest: bit 5 of 0xB0 gives 5 after the
// shift and 1 after the mask. `bit` must be below the width of unsigned, or the shift is
// undefined.
int Bit(unsigned value, unsigned bit) {
  return static_cast<int>((value >> bit) & 1u);
}

// Reduces whatever Get returns to 0 or 1, so the result can be printed with %d or used as a
// condition.
int On(const BitRange& bit, unsigned value) {
  return static_cast<int>(bit.Get(value) != 0);
}

// Collects the report in the order of the calls, with both styles mixed in one list. The style
// stored beside each text is what LogConfigureSettings later uses to choose the log function.
class Lines {
 public:
  template <class... Args>
  void Diagnostic(FormatFor<Args...> fmt, const Args&... args) {
    // The text is formatted here and not when it is logged, so the arguments need to live only for
    // the duration of this call.
    lines_.push_back({ReportStyle::Diagnostic, Format(fmt, args...)});
  }
  template <class... Args>
  void UserFacing(FormatFor<Args...> fmt, const Args&... args) {
    lines_.push_back({ReportStyle::UserFacing, Format(fmt, args...)});
  }
  // Moves the list out, so call it once, after the last line was added.
  std::vector<ReportLine> Take() { return std::move(lines_); }

 private:
  std::vector<ReportLine> lines_;
};

}  // namespace

// Builds the whole report without logging anything, which keeps the choice of output with the
// caller. The order of the calls below is the order of the lines in the result.
std::vector<ReportLine> ReportLines(const ChipConfiguration& record, bool showStatus) {
  // The three views below do not own their characters, so this object has to stay in scope until
  // the last of them has been formatted.
  const DescriptorTexts texts = ReadStringDescriptors(record);
  const std::u16string_view manufacturer = TextUpToFirstZero(texts.manufacturer);
  const std::u16string_view description = TextUpToFirstZero(texts.description);
  const std::u16string_view serialNumber = TextUpToFirstZero(texts.serialNumber);
  const unsigned features = record.OptionalFeatureSupport;
  // The notification and underrun flags are groups of four neighbouring bits. Only the position of
  // the lowest bit is taken here, and the lines below print that bit and the next three, lowest
  // first.
  const unsigned notify = kNotificationEnabledBits.shift;
  const unsigned underrun = kUnderrunDisabledBits.shift;

  Lines out;
  out.Diagnostic("\n\tDevice Descriptor");
  out.Diagnostic("\tVendorID                 : 0x%04X", record.VendorID);
  out.Diagnostic("\tProductID                : 0x%04X", record.ProductID);
  out.Diagnostic("\n\tString Descriptor");
  out.Diagnostic("\tManufacturer             : %s", manufacturer);
  out.Diagnostic("\tProduct Description      : %s", description);
  out.Diagnostic("\tSerial Number            : %s", serialNumber);
  out.Diagnostic("\n\tConfiguration Descriptor");
  // The raw byte is followed by its two decoded flags. Without remote wakeup the second word is
  // empty and the bar stays: "(Bus-powered | )".
  out.Diagnostic("\tPowerAttributes          : 0x%02X (%s | %s)", record.PowerAttributes,
                 On(kSelfPoweredBit, record.PowerAttributes) ? "Self-powered" : "Bus-powered",
                 On(kRemoteWakeupBit, record.PowerAttributes) ? "Remote wakeup" : "");
  out.Diagnostic("\tPowerConsumption         : %d", record.PowerConsumption);
  out.Diagnostic("\n\tDevice Specific");
  // The clock, mode and channel codes are shown by their drop-down texts; a code outside its run
  // prints as "INVALID", so an odd record still gives a full report.
  out.Diagnostic("\tFIFOClock                : %s",
                 CodeText(record.FIFOClock, kFifoClockFirst, kFifoClockCount));
  out.Diagnostic("\tFIFOMode                 : %s",
                 CodeText(record.FIFOMode, kFifoModeFirst, kFifoModeCount));
  out.Diagnostic("\tChannelConfig            : %s",
                 CodeText(record.ChannelConfig, kChannelConfigFirst, kChannelConfigCount));
  out.Diagnostic("\tMSIOControl              : 0x%08X", record.MSIOControl);
  out.Diagnostic("\tGPIOControl              : 0x%08X", record.GPIOControl);
  // The combined value is printed in decimal, and the indented lines after it split the same value
  // into its flags.
  out.Diagnostic("\tOptionalFeatureSupport   : %d", features);
  out.Diagnostic("\t\tNotificationEnabled      : %d %d %d %d", Bit(features, notify),
                 Bit(features, notify + 1), Bit(features, notify + 2), Bit(features, notify + 3));
  out.Diagnostic("\t\tBatteryChargingEnabled   : %d", On(kBatteryChargingEnabledBit, features));
  out.Diagnostic("\t\tDisableCancelOnUnderrun  : %d", On(kDisableCancelOnUnderrunBit, features));
  out.Diagnostic("\t\tUnderrunDisabled         : %d %d %d %d", Bit(features, underrun),
                 Bit(features, underrun + 1), Bit(features, underrun + 2),
                 Bit(features, underrun + 3));
  out.Diagnostic("\tBCGPIOPinConfig          : 0x%02X", record.BCGPIOPinConfig);

  // The status byte is reported twice, first as diagnostic lines with its raw value and then as a
  // user-facing block. The words are worked out once before both, so the two cannot disagree.
  if (showStatus) {
    const unsigned status = record.FlashEEPROMDetection;
    // For the first two flags a set bit means bad, for the others it means used or high. A status
    // of 0 therefore reads "Valid", "Valid", "Ignore" and "DEFAULT".
    const char* const validity = (status & kCustomConfigInvalid) != 0 ? "Invalid" : "Valid";
    const char* const checksum = (status & kCustomChecksumInvalid) != 0 ? "Invalid" : "Valid";
    const bool gpioInput = (status & kGpioInputUsed) != 0;
    const char* const gpioInputWord = gpioInput ? "Used" : "Ignore";
    const char* const configUsed = (status & kCustomConfigUsed) != 0 ? "CUSTOM" : "DEFAULT";
    const char* const gpio0 = (status & kGpio0High) != 0 ? "High" : "Low";
    const char* const gpio1 = (status & kGpio1High) != 0 ? "High" : "Low";

    out.Diagnostic("\tFlashEEPROMDetection     : 0x%02X", record.FlashEEPROMDetection);
    out.Diagnostic("\t\tCustom Config Validity : %s", validity);
    out.Diagnostic("\t\tCustom Config Checksum : %s", checksum);
    out.Diagnostic("\t\tGPIO Input             : %s", gpioInputWord);
    out.Diagnostic("\t\tConfig Used            : %s", configUsed);
    if (gpioInput) {
      out.Diagnostic("\t\tGPIO Input             : %s", gpioInputWord);
      out.Diagnostic("\t\tGPIO 0                 : %s", gpio0);
      out.Diagnostic("\t\tGPIO 1                 : %s", gpio1);
    }

    // The user-facing block leaves out the raw byte and puts the configuration used last, after
    // the pin levels.
    out.UserFacing("DESCRIPTION:");
    out.UserFacing("Custom Config Validity\t: %s", validity);
    out.UserFacing("Custom Config Checksum\t: %s", checksum);
    out.UserFacing("GPIO Input\t\t: %s", gpioInputWord);
    // The levels of the two pins are shown only when the GPIO input was used; otherwise the block
    // goes straight on to the configuration used.
    if (gpioInput) {
      out.UserFacing("GPIO 0\t\t\t: %s", gpio0);
      out.UserFacing("GPIO 1\t\t\t: %s", gpio1);
    }
    out.UserFacing("Config Used\t\t: %s", configUsed);
    // An empty entry closes the block, so that it reaches the log as a line of its own.
    out.UserFacing("");
  }

  // A chip that reports no interval runs with the default.
  const unsigned interval = record.bInterval == 0 ? kDefaultInterval : record.bInterval;
  // This shows the interval in effect: a stored 0 appears as kDefaultInterval and not as 0x00.
  out.Diagnostic("\tbInterval                : 0x%02X", interval);
  return out.Take();
}

// Sends each line of the report to the log function for its style, in report order. Any nonzero
// `showStatus` adds the status lines.
void LogConfigureSettings(const ChipConfiguration& record, int showStatus) {
  // Leaving here also saves the work of reading the descriptors and formatting the lines when
  // there is no logger.
  if (g_pLogger == nullptr) return;
  for (const ReportLine& line : ReportLines(record, showStatus != 0)) {
    if (line.style == ReportStyle::Diagnostic) {
      // The finished text is passed as an argument and not as the format, because the device's own
      // strings may contain a percent sign.
      LogDiagnostic("%s", line.text);
    } else {
      LogUserFacing("%s", line.text);
    }
  }
}

}  // namespace kl80x
