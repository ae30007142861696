// SPDX-License-Identifier: MIT
#include "kl80x/cli/report_text.h"

#include "kl80x/config/report.h"

namespace kl80x::cli {

// Joins the lines that ReportLines gives for `record`, ending each with a newline; no lines give
// an empty string.
std::string ReportText(const ChipConfiguration& record, bool showStatus) {
  std::string text;
  for (const ReportLine& line : ReportLines(record, showStatus)) {
    text += line.text;
    text += '\n';
  }
  return text;
}

}  // namespace kl80x::cli
