// SPDX-License-Identifier: MIT
// Comma-separated values as spreadsheets read them (RFC 4180), safe to open in one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kl80x::cli {

// One field: quoted when it holds a comma, a quote, a line break or a leading or trailing
// blank, with each quote doubled. A field that a spreadsheet would take as a formula (it starts
// with "=", "+", "-", "@", a tab or a carriage return) is written with a "'" in front and
// quoted, so that it is shown as the text it is and never evaluated.
std::string CsvField(std::string_view text);

// The fields as one record, ended by CR LF.
std::string CsvRecord(const std::vector<std::string>& fields);

}  // namespace kl80x::cli
