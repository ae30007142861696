// SPDX-License-Identifier: MIT
// The labelled report of a record as the command line prints it.
#pragma once

#include <string>

#include "kl80x/config/chip_configuration.h"

namespace kl80x::cli {

// Every line of the report (both styles, in order), each ended by a line feed. `showStatus` adds
// the chip status section and its summary.
std::string ReportText(const ChipConfiguration& record, bool showStatus);

}  // namespace kl80x::cli
