// SPDX-License-Identifier: MIT
#include "kl80x/cli/validation.h"

#include "kl80x/config/form_rules.h"
#include "kl80x/config/identity.h"
#include "kl80x/config/power_up_rules.h"
#include "kl80x/log/format.h"

namespace kl80x::cli {
namespace {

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
    changed.*part.text = std::u16string(1, u'A');  // move-assigned: GCC 12 misreads a copy here
    ChipConfiguration probe = record;
    if (!BuildStringDescriptors(probe, changed.manufacturer, changed.description,
                                changed.serialNumber))
      return fallback;
    if (CheckForSetting(probe)) {
      return ValidationProblem{
          part.field,
          Format("\"%s\" breaks the check for setting: it %s; nothing that breaks it is sent to "
                 "a bridge",
                 ToUtf8(texts.*part.text), part.rule)};
    }
  }
  return fallback;
}

}  // namespace

std::optional<ValidationProblem> ValidateForWrite(const ChipConfiguration& record) {
  // The window's conversion checks, applied to the record as the form would show it, so that
  // its messages apply unchanged. A bInterval of 0 would be shown as 9.
  if (auto problem = FormRuleProblem(record)) return ValidationProblem{"", std::move(*problem)};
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

std::optional<std::string> IdentityChangeProblem(const ChipConfiguration& current,
                                                 const ChipConfiguration& target) {
  if (target.VendorID == current.VendorID && target.ProductID == current.ProductID)
    return std::nullopt;
  if (IsDriverIdentity(target.VendorID, target.ProductID)) return std::nullopt;
  return Format(
      "the new identity VendorID 0x%04X, ProductID 0x%04X is not one the bridge driver binds "
      "(0x%04X with 0x%04X or 0x%04X): after its restart the bridge would vanish from the driver "
      "and no tool could reach it to put it back. Give --allow-new-identity only when a driver "
      "for the new identity is installed",
      static_cast<unsigned>(target.VendorID), static_cast<unsigned>(target.ProductID),
      kBridgeVendorId, kKL800ProductId, kKL801ProductId);
}

}  // namespace kl80x::cli
