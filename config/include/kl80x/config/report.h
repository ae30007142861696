#pragma once

#include "kl80x/config/chip_configuration.h"

namespace kl80x {

// Logs the record as a labelled report through g_pLogger (nothing when there is no logger).
// `showStatus` nonzero adds the chip status section that only a record read from a chip carries.
void LogConfigureSettings(const ChipConfiguration& record, int showStatus);

}  // namespace kl80x
