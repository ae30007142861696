// SPDX-License-Identifier: MIT
// Conversion between the form and a ChipConfiguration record, with the form's checks.
#pragma once

#include <cstdint>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "kl80x/app/form.h"
#include "kl80x/config/chip_configuration.h"

namespace kl80x {

// Shows a record read from the chip. Changes the record's bInterval from 0 to 9.
// `firmwareVersion` is the version that this read queried.
void SaveDataToUI(FormAccess& form, ChipConfiguration* record, std::uint32_t firmwareVersion);

// The outcome of building a record from the form: nothing, or the first problem's message.
using FormConversion = tl::expected<void, std::string>;

// Builds the record to be written from the form, checking the user's input in the form's order;
// the first problem found ends it. Lines that the window shows on the way (the battery-charging
// pin byte) are appended to `notes` when given. The caller has zero-filled the record; after a
// problem the fields filled before it stay.
FormConversion ConvertFormToRecord(FormAccess& form, ChipConfiguration& record,
                                   std::vector<std::string>* notes = nullptr);

// ConvertFormToRecord with the window's logging: its name, the notes, then the problem in the
// user's pane. False after a problem.
bool SaveDataFromUI(FormAccess& form, ChipConfiguration* record);

}  // namespace kl80x
