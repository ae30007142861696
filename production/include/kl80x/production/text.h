// SPDX-License-Identifier: MIT
// Small text helpers of the production code: UTC times, hex records, file digests, passwords
// kept out of messages, and texts put into markup.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kl80x::production {

// "YYYY-MM-DDTHH:MM:SS.mmmZ", which sorts as the times do.
std::string UtcText(std::chrono::system_clock::time_point time);

// Accepts "YYYY-MM-DD", "YYYY-MM-DDTHH:MM", "YYYY-MM-DDTHH:MM:SS" and "YYYY-MM-DDTHH:MM:SS.mmm"
// (a blank may stand for the T, an optional trailing Z), all UTC, and gives the canonical form
// above.
std::optional<std::string> ParseUtcText(std::string_view text);

// Rows as lines of columns, each column as wide as its widest cell plus two blanks (the last one
// not padded); an empty cell shows as "-".
std::string AlignColumns(const std::vector<std::vector<std::string>>& rows);

// Upper-case hex digits, two per byte.
std::string HexText(std::span<const unsigned char> bytes);

// `text` with every password of a database URL or connection string in it replaced by "***": the
// one after "user:" in "scheme://user:password@host", and the value of each "password="
// parameter. Nothing else is touched, even where the same letters appear.
std::string MaskPassword(std::string_view text);

// `message` masked as above. The password of `url` is hidden only where the URL or a connection
// string stands in the message; the same letters elsewhere are other words.
std::string RedactPasswords(std::string_view message, std::string_view url);

// The SHA-256 of `bytes`, as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view bytes);

// `text` for XML or HTML, in character data or a quoted attribute value: & < > " ' become
// character references (the apostrophe &#39;, which both know); every other byte stays.
std::string EscapeMarkup(std::string_view text);

// `text` on one line: each run of line breaks (and the blanks around them) becomes "; ", and
// trailing breaks go.
std::string OneLine(std::string_view text);

}  // namespace kl80x::production
