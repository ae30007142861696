// SPDX-License-Identifier: MIT
// The labelled report of a record: one line per field, grouped like the USB descriptors the
// fields feed, codes as words. The lines are values, so that the window logs them and the
// command line prints them from the same source.
#pragma once

#include <string>
#include <vector>

#include "kl80x/config/chip_configuration.h"

namespace kl80x {

// Where a line goes: the technical trace (log file without the time prefix, and standard output)
// or the user's pane (and the log file with the time prefix).
enum class ReportStyle { Diagnostic, UserFacing };

struct ReportLine {
  ReportStyle style;
  std::string text;  // UTF-8, without a line end

  friend bool operator==(const ReportLine&, const ReportLine&) = default;
};

// Every line of the report, in order. `showStatus` adds the chip status section and its summary,
// which only a record read from a chip carries. Changes nothing; cannot fail.
std::vector<ReportLine> ReportLines(const ChipConfiguration& record, bool showStatus);

// Logs ReportLines through g_pLogger, each line in its style (nothing when there is no logger).
void LogConfigureSettings(const ChipConfiguration& record, int showStatus);

}  // namespace kl80x
