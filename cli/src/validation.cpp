#include "kl80x/cli/validation.h"

#include "kl80x/app/control_rules.h"
#include "kl80x/app/form.h"
#include "kl80x/app/form_conversion.h"
#include "kl80x/cli/cli_logger.h"
#include "kl80x/config/power_up_rules.h"
#include "kl80x/log/format.h"

namespace kl80x::cli {
namespace {

// A firmware new enough for every field the form offers (the interval, the bus-width option).
constexpr std::uint32_t kNewestFirmware = kNewerFirmwareAbove + 1;

// The last "ERROR"-bearing line of what the conversion logged.
std::string ErrorLine(const std::string& logged) {
  std::string found;
  std::size_t start = 0;
  while (start < logged.size()) {
    std::size_t end = logged.find('\n', start);
    if (end == std::string::npos) end = logged.size();
    const std::string line = logged.substr(start, end - start);
    if (line.find("ERROR") != std::string::npos) found = line;
    start = end + 1;
  }
  return found;
}

// Which text breaks the check for setting: the one whose replacement by a harmless text lets the
// record pass. Empty when no single text is to blame (the area is not three plain texts).
ValidationProblem DescriptorProblem(const ChipConfiguration& record, ValidationProblem fallback) {
  const DescriptorTexts texts = ReadStringDescriptors(record);
  ChipConfiguration rebuilt = record;
  if (!BuildStringDescriptors(rebuilt, texts.manufacturer, texts.description, texts.serialNumber) ||
      rebuilt.StringDescriptors != record.StringDescriptors)
    return fallback;  // lengths or type bytes, not the characters of one text
  struct Part {
    const char* field;
    std::u16string DescriptorTexts::*text;
    const char* rule;
  };
  const Part parts[] = {
      {"Manufacturer", &DescriptorTexts::manufacturer,
       "takes printable ASCII characters other than the comma (or characters above U+00FF)"},
      {"Product Description", &DescriptorTexts::description,
       "takes printable ASCII characters other than the comma (or characters above U+00FF)"},
      {"Serial Number", &DescriptorTexts::serialNumber, "takes ASCII letters and digits only"},
  };
  for (const Part& part : parts) {
    DescriptorTexts changed = texts;
    changed.*part.text = u"A";
    ChipConfiguration probe = record;
    if (!BuildStringDescriptors(probe, changed.manufacturer, changed.description,
                                changed.serialNumber))
      return fallback;
    if (CheckForSetting(probe)) {
      return ValidationProblem{part.field, "\"" + ToUtf8(texts.*part.text) +
                                               "\" breaks the check for setting: it " + part.rule +
                                               "; nothing that breaks it is sent to a bridge"};
    }
  }
  return fallback;
}

}  // namespace

std::optional<ValidationProblem> ValidateForWrite(const ChipConfiguration& record) {
  // The window's conversion is run on the record as the form would show it, so its checks and
  // messages apply unchanged. A bInterval of 0 would be shown as 9; the range check below still
  // refuses it.
  {
    InMemoryForm form;
    LoadDefaultsToUI(form);
    ChipConfiguration shown = record;
    ChipConfiguration rebuilt;
    ZeroFill(rebuilt);
    std::string logged;
    bool ok = false;
    {
      EnsureCliLogger();
      const LogCaptureScope capture(logged);
      SaveDataToUI(form, &shown, kNewestFirmware);
      ok = SaveDataFromUI(form, &rebuilt);
    }
    if (!ok) {
      std::string message = ErrorLine(logged);
      if (message.empty()) message = "the window's conversion refuses this configuration";
      return ValidationProblem{"", message};
    }
  }
  if (const auto refusal = CheckPowerUpRules(record)) {
    if (std::string_view(refusal->field) == "StringDescriptors" && record.FIFOClock <= 1)
      return DescriptorProblem(record, ValidationProblem{refusal->field, refusal->reason});
    return ValidationProblem{refusal->field,
                             refusal->reason +
                                 "; the firmware would refuse the record at power-up and run its "
                                 "default configuration instead"};
  }
  return std::nullopt;
}

bool IsDriverIdentity(std::uint16_t vendorId, std::uint16_t productId) {
  return vendorId == 0x3C5A && (productId == 0x7A30 || productId == 0x7A31);
}

std::optional<std::string> IdentityChangeProblem(const ChipConfiguration& current,
                                                 const ChipConfiguration& target) {
  if (target.VendorID == current.VendorID && target.ProductID == current.ProductID)
    return std::nullopt;
  if (IsDriverIdentity(target.VendorID, target.ProductID)) return std::nullopt;
  return Format(
      "the new identity VendorID 0x%04X, ProductID 0x%04X is not one the bridge driver binds "
      "(0x3C5A with 0x7A30 or 0x7A31): after its restart the bridge would vanish from the driver "
      "and no tool could reach it to put it back. Give --allow-new-identity only when a driver "
      "for the new identity is installed",
      static_cast<unsigned>(target.VendorID), static_cast<unsigned>(target.ProductID));
}

}  // namespace kl80x::cli
