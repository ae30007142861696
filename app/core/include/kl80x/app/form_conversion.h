// Conversion between the form and a ChipConfiguration record, with the form's checks.
#pragma once

#include <cstdint>

#include "kl80x/app/form.h"
#include "kl80x/config/chip_configuration.h"

namespace kl80x {

// Shows a record read from the chip. Changes the record's bInterval from 0 to 9.
// `firmwareVersion` is the version that this read queried.
void SaveDataToUI(FormAccess& form, ChipConfiguration* record, std::uint32_t firmwareVersion);

// Builds the record to be written from the form; false after logging the first problem.
// The caller has zero-filled the record.
bool SaveDataFromUI(FormAccess& form, ChipConfiguration* record);

}  // namespace kl80x
