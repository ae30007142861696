#include "kl80x/config/report.h"

#include <string_view>

#include "kl80x/log/logger.h"

namespace kl80x {

namespace {

// The drop-down text of `code` in the run [first, first + count), or "INVALID" outside it.
std::u16string_view CodeText(std::uint8_t code, std::size_t first, std::size_t count) {
  if (code >= count) return u"INVALID";
  return g_comboItemTexts[first + code];
}

int Bit(unsigned value, unsigned bit) {
  return static_cast<int>((value >> bit) & 1u);
}

}  // namespace

void LogConfigureSettings(const ChipConfiguration& record, int showStatus) {
  const DescriptorTexts texts = ReadStringDescriptors(record);
  const std::u16string_view manufacturer = TextUpToFirstZero(texts.manufacturer);
  const std::u16string_view description = TextUpToFirstZero(texts.description);
  const std::u16string_view serialNumber = TextUpToFirstZero(texts.serialNumber);
  const unsigned features = record.OptionalFeatureSupport;

  LogDiagnostic("\n\tDevice Descriptor");
  LogDiagnostic("\tVendorID                 : 0x%04X", record.VendorID);
  LogDiagnostic("\tProductID                : 0x%04X", record.ProductID);
  LogDiagnostic("\n\tString Descriptor");
  LogDiagnostic("\tManufacturer             : %s", manufacturer);
  LogDiagnostic("\tProduct Description      : %s", description);
  LogDiagnostic("\tSerial Number            : %s", serialNumber);
  LogDiagnostic("\n\tConfiguration Descriptor");
  LogDiagnostic("\tPowerAttributes          : 0x%02X (%s | %s)", record.PowerAttributes,
                Bit(record.PowerAttributes, 6) ? "Self-powered" : "Bus-powered",
                Bit(record.PowerAttributes, 5) ? "Remote wakeup" : "");
  LogDiagnostic("\tPowerConsumption         : %d", record.PowerConsumption);
  LogDiagnostic("\n\tDevice Specific");
  LogDiagnostic("\tFIFOClock                : %s",
                CodeText(record.FIFOClock, kFifoClockFirst, kFifoClockCount));
  LogDiagnostic("\tFIFOMode                 : %s",
                CodeText(record.FIFOMode, kFifoModeFirst, kFifoModeCount));
  LogDiagnostic("\tChannelConfig            : %s",
                CodeText(record.ChannelConfig, kChannelConfigFirst, kChannelConfigCount));
  LogDiagnostic("\tMSIOControl              : 0x%08X", record.MSIOControl);
  LogDiagnostic("\tGPIOControl              : 0x%08X", record.GPIOControl);
  LogDiagnostic("\tOptionalFeatureSupport   : %d", features);
  LogDiagnostic("\t\tNotificationEnabled      : %d %d %d %d", Bit(features, 2), Bit(features, 3),
                Bit(features, 4), Bit(features, 5));
  LogDiagnostic("\t\tBatteryChargingEnabled   : %d", Bit(features, 0));
  LogDiagnostic("\t\tDisableCancelOnUnderrun  : %d", Bit(features, 1));
  LogDiagnostic("\t\tUnderrunDisabled         : %d %d %d %d", Bit(features, 6), Bit(features, 7),
                Bit(features, 8), Bit(features, 9));
  LogDiagnostic("\tBCGPIOPinConfig          : 0x%02X", record.BCGPIOPinConfig);

  if (showStatus) {
    const unsigned status = record.FlashEEPROMDetection;
    const char* const validity = Bit(status, 2) ? "Invalid" : "Valid";
    const char* const checksum = Bit(status, 3) ? "Invalid" : "Valid";
    const bool gpioInput = Bit(status, 5) != 0;
    const char* const gpioInputWord = gpioInput ? "Used" : "Ignore";
    const char* const configUsed = Bit(status, 4) ? "CUSTOM" : "DEFAULT";
    const char* const gpio0 = Bit(status, 6) ? "High" : "Low";
    const char* const gpio1 = Bit(status, 7) ? "High" : "Low";

    LogDiagnostic("\tFlashEEPROMDetection     : 0x%02X", record.FlashEEPROMDetection);
    LogDiagnostic("\t\tCustom Config Validity : %s", validity);
    LogDiagnostic("\t\tCustom Config Checksum : %s", checksum);
    LogDiagnostic("\t\tGPIO Input             : %s", gpioInputWord);
    LogDiagnostic("\t\tConfig Used            : %s", configUsed);
    if (gpioInput) {
      LogDiagnostic("\t\tGPIO Input             : %s", gpioInputWord);
      LogDiagnostic("\t\tGPIO 0                 : %s", gpio0);
      LogDiagnostic("\t\tGPIO 1                 : %s", gpio1);
    }

    LogUserFacing("DESCRIPTION:");
    LogUserFacing("Custom Config Validity\t: %s", validity);
    LogUserFacing("Custom Config Checksum\t: %s", checksum);
    LogUserFacing("GPIO Input\t\t: %s", gpioInputWord);
    if (gpioInput) {
      LogUserFacing("GPIO 0\t\t\t: %s", gpio0);
      LogUserFacing("GPIO 1\t\t\t: %s", gpio1);
    }
    LogUserFacing("Config Used\t\t: %s", configUsed);
    LogUserFacing("");
  }

  // A chip that reports no interval runs with 9.
  const unsigned interval = record.bInterval == 0 ? 9u : record.bInterval;
  LogDiagnostic("\tbInterval                : 0x%02X", interval);
}

}  // namespace kl80x
