// SPDX-License-Identifier: MIT
// Serial numbers made from a pattern: literal text, date fields and one zero-padded counter,
// for example "KL{YYMMDD}{SEQ:06}".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kl80x::production {

// Fields: {YYYY}, {YY}, {MM}, {DD}, {YYMMDD}, {YYYYMMDD} (the UTC date of the allocation) and
// exactly one {SEQ:N}, the counter zero-padded to N digits (1 to 15). Everything else is literal.
class SerialPattern {
 public:
  // Parses `text`. Refuses, with `error` saying why, a malformed pattern and one for which some
  // serial it can produce would not fit the record's serial-number field or would be refused by
  // the check for setting. Every serial of a pattern has the same length, so one check covers all.
  static bool Parse(std::string_view text, SerialPattern& out, std::string& error);

  const std::string& Text() const { return text_; }
  // The largest counter value that fits the counter field (10^N - 1).
  std::uint64_t MaxSequence() const;
  // What the counter runs within: the pattern with its date fields filled in, so a dated pattern
  // starts its counter again each day and an undated one never does.
  std::string Scope(std::chrono::year_month_day date) const;
  // The serial for `sequence` (at most MaxSequence()) on `date`.
  std::string Format(std::uint64_t sequence, std::chrono::year_month_day date) const;

 private:
  enum class Kind { Literal, Year4, Year2, Month, Day, Sequence };
  struct Piece {
    Kind kind;
    std::string text;  // Literal only
  };
  std::string Render(std::uint64_t sequence, std::chrono::year_month_day date,
                     bool counterAsField) const;

  std::string text_;
  std::vector<Piece> pieces_;
  unsigned width_ = 0;
};

// Checks one serial as a pattern's serials are checked: only the letters A-Z and a-z and the
// digits 0-9, as many as the record's serial-number field holds, and accepted by the check for
// setting.
bool CheckSerial(std::string_view serial, std::string& error);

// A customer's list of serials: one a line, blanks around it ignored; blank lines and everything
// from a '#' to the end of its line are skipped. Each serial is checked (CheckSerial); a bad one
// or one that stands twice is refused with its line numbers. The serials in the list's order.
bool ParseSerialList(std::string_view content, std::vector<std::string>& out, std::string& error);

}  // namespace kl80x::production
