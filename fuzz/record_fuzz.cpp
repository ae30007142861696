// SPDX-License-Identifier: MIT
// A 152-byte record as a chip may hand it over: the descriptor walk, the check for setting, the
// power-up decision, the report, the hex dump, and record -> form -> record on the in-memory form.
#include <cstdint>
#include <cstring>

#include "chip.h"
#include "fuzz_support.h"
#include "kl80x/app/control_rules.h"
#include "kl80x/app/form.h"
#include "kl80x/app/form_conversion.h"
#include "kl80x/config/chip_configuration.h"
#include "kl80x/config/power_up_rules.h"
#include "kl80x/config/report.h"
#include "kl80x/session/session.h"

namespace {

using namespace kl80x;

// The record the form converts to, from a zero-filled one as a command starts.
ChipConfiguration FromForm(FormAccess& form, bool& ok) {
  ChipConfiguration r;
  ZeroFill(r);
  ok = SaveDataFromUI(form, &r);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::InstallQuietLogger();
  fuzz::Input in(data, size);
  // The record, zero-padded when the input is short; one more byte picks the firmware version.
  ChipConfigurationBytes bytes{};
  const auto head = in.Take(kChipConfigurationSize);
  std::memcpy(bytes.data(), head.data(), head.size());
  const std::uint32_t firmware = (in.Byte() & 1) ? 0x0103 : 0x0102;

  ChipConfiguration record = Deserialize(bytes);
  if (Serialize(record) != bytes) fuzz::Fail("Deserialize then Serialize changed the bytes");

  const DescriptorTexts texts = ReadStringDescriptors(record);
  const std::size_t units =
      texts.manufacturer.size() + texts.description.size() + texts.serialNumber.size();
  // Each descriptor yields at most the units inside the 128-byte area after its 2 header bytes.
  if (units > kStringDescriptorsSize / 2) fuzz::Fail("descriptor walk read past the area");

  const bool settable = CheckForSetting(record);
  const char* refusal = emulator::RecordRefusal(record);
  if (!settable && refusal == nullptr) fuzz::Fail("the firmware runs a record the check refuses");

  // What the firmware would run: the record when it passes, else its default, which must pass.
  emulator::BridgeProperties properties;
  properties.variant = (bytes[0] & 1) ? 800 : 801;
  properties.gpioStrapped = (bytes[1] & 1) != 0;
  properties.gpio0 = (bytes[1] & 2) != 0;
  properties.gpio1 = (bytes[1] & 4) != 0;
  if (CheckPowerUpRules(emulator::DefaultFirmwareConfiguration(properties)))
    fuzz::Fail("the firmware's default configuration breaks its own power-up rules");

  LogConfigureSettings(record, 1);
  LogConfigureSettings(record, 0);
  LogHexDump(record);

  // Record -> form -> record: the first trip may drop what the form cannot show; from then on
  // the record must stay exactly as it is.
  InMemoryForm form;
  LoadDefaultsToUI(form);
  ChipConfiguration shown = record;
  SaveDataToUI(form, &shown, firmware);
  if (record.bInterval != 0 && shown.bInterval != record.bInterval)
    fuzz::Fail("SaveDataToUI changed a bInterval other than 0");
  bool ok = false;
  ChipConfiguration once = FromForm(form, ok);
  if (ok) {
    ChipConfiguration again = once;
    SaveDataToUI(form, &again, firmware);
    bool okAgain = false;
    const ChipConfiguration twice = FromForm(form, okAgain);
    if (!okAgain) fuzz::Fail("the form refused what it had built itself");
    if (Serialize(twice) != Serialize(once)) fuzz::Fail("record -> form -> record is not stable");
  }
  return 0;
}
