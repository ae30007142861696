// SPDX-License-Identifier: MIT
// The journal file's lines: tab-separated fields, escaped, one entry a line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "journal.h"

namespace kl80x::production::detail {

std::string JournalLine(const JournalEntry& entry);
// Every whole, well-formed line's entry, in file order; a line torn by a crash is skipped.
std::vector<JournalEntry> ParseJournal(std::string_view text);

}  // namespace kl80x::production::detail
