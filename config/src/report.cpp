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

// Every line is one logger call; the logger is looked up each time, as every caller does.
template <class... Args>
void Diagnostic(FormatFor<Args...> fmt, const Args&... args) {
  if (g_pLogger) g_pLogger->Log<Args...>(1, 1, 0, fmt, args...);
}

template <class... Args>
void UserFacing(FormatFor<Args...> fmt, const Args&... args) {
  if (g_pLogger) g_pLogger->Log<Args...>(0, 0, 1, fmt, args...);
}

}  // namespace

void LogConfigureSettings(const ChipConfiguration& record, int showStatus) {
  const DescriptorTexts texts = ReadStringDescriptors(record);
  const std::u16string_view manufacturer = TextUpToFirstZero(texts.manufacturer);
  const std::u16string_view description = TextUpToFirstZero(texts.description);
  const std::u16string_view serialNumber = TextUpToFirstZero(texts.serialNumber);
  const unsigned features = record.OptionalFeatureSupport;

  Diagnostic("\n\tDevice Descriptor");
  Diagnostic("\tVendorID                 : 0x%04X", record.VendorID);
  Diagnostic("\tProductID                : 0x%04X", record.ProductID);
  Diagnostic("\n\tString Descriptor");
  Diagnostic("\tManufacturer             : %s", manufacturer);
  Diagnostic("\tProduct Description      : %s", description);
  Diagnostic("\tSerial Number            : %s", serialNumber);
  Diagnostic("\n\tConfiguration Descriptor");
  Diagnostic("\tPowerAttributes          : 0x%02X (%s | %s)", record.PowerAttributes,
             Bit(record.PowerAttributes, 6) ? "Self-powered" : "Bus-powered",
             Bit(record.PowerAttributes, 5) ? "Remote wakeup" : "");
  Diagnostic("\tPowerConsumption         : %d", record.PowerConsumption);
  Diagnostic("\n\tDevice Specific");
  Diagnostic("\tFIFOClock                : %s",
             CodeText(record.FIFOClock, kFifoClockFirst, kFifoClockCount));
  Diagnostic("\tFIFOMode                 : %s",
             CodeText(record.FIFOMode, kFifoModeFirst, kFifoModeCount));
  Diagnostic("\tChannelConfig            : %s",
             CodeText(record.ChannelConfig, kChannelConfigFirst, kChannelConfigCount));
  Diagnostic("\tMSIOControl              : 0x%08X", record.MSIOControl);
  Diagnostic("\tGPIOControl              : 0x%08X", record.GPIOControl);
  Diagnostic("\tOptionalFeatureSupport   : %d", features);
  Diagnostic("\t\tNotificationEnabled      : %d %d %d %d", Bit(features, 2), Bit(features, 3),
             Bit(features, 4), Bit(features, 5));
  Diagnostic("\t\tBatteryChargingEnabled   : %d", Bit(features, 0));
  Diagnostic("\t\tDisableCancelOnUnderrun  : %d", Bit(features, 1));
  Diagnostic("\t\tUnderrunDisabled         : %d %d %d %d", Bit(features, 6), Bit(features, 7),
             Bit(features, 8), Bit(features, 9));
  Diagnostic("\tBCGPIOPinConfig          : 0x%02X", record.BCGPIOPinConfig);

  if (showStatus) {
    const unsigned status = record.FlashEEPROMDetection;
    const char* const validity = Bit(status, 2) ? "Invalid" : "Valid";
    const char* const checksum = Bit(status, 3) ? "Invalid" : "Valid";
    const bool gpioInput = Bit(status, 5) != 0;
    const char* const gpioInputWord = gpioInput ? "Used" : "Ignore";
    const char* const configUsed = Bit(status, 4) ? "CUSTOM" : "DEFAULT";
    const char* const gpio0 = Bit(status, 6) ? "High" : "Low";
    const char* const gpio1 = Bit(status, 7) ? "High" : "Low";

    Diagnostic("\tFlashEEPROMDetection     : 0x%02X", record.FlashEEPROMDetection);
    Diagnostic("\t\tCustom Config Validity : %s", validity);
    Diagnostic("\t\tCustom Config Checksum : %s", checksum);
    Diagnostic("\t\tGPIO Input             : %s", gpioInputWord);
    Diagnostic("\t\tConfig Used            : %s", configUsed);
    if (gpioInput) {
      Diagnostic("\t\tGPIO Input             : %s", gpioInputWord);
      Diagnostic("\t\tGPIO 0                 : %s", gpio0);
      Diagnostic("\t\tGPIO 1                 : %s", gpio1);
    }

    UserFacing("DESCRIPTION:");
    UserFacing("Custom Config Validity\t: %s", validity);
    UserFacing("Custom Config Checksum\t: %s", checksum);
    UserFacing("GPIO Input\t\t: %s", gpioInputWord);
    if (gpioInput) {
      UserFacing("GPIO 0\t\t\t: %s", gpio0);
      UserFacing("GPIO 1\t\t\t: %s", gpio1);
    }
    UserFacing("Config Used\t\t: %s", configUsed);
    UserFacing("");
  }

  // A chip that reports no interval runs with 9.
  const unsigned interval = record.bInterval == 0 ? 9u : record.bInterval;
  Diagnostic("\tbInterval                : 0x%02X", interval);
}

}  // namespace kl80x
