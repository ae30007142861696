// Small text helpers of the production code: UTC times, hex records and passwords kept out of
// messages.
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

// Accepts "YYYY-MM-DD", "YYYY-MM-DDTHH:MM", "YYYY-MM-DDTHH:MM:SS" (a blank may stand for the T,
// an optional trailing Z), all UTC, and gives the canonical form above.
std::optional<std::string> ParseUtcText(std::string_view text);

// Rows as lines of columns, each column as wide as its widest cell plus two blanks (the last one
// not padded); an empty cell shows as "-".
std::string AlignColumns(const std::vector<std::vector<std::string>>& rows);

// Upper-case hex digits, two per byte.
std::string HexText(std::span<const unsigned char> bytes);

// `text` with every password of a database URL in it replaced by "***": the one after "user:" in
// "scheme://user:password@host", and the value of each "password=" parameter.
std::string MaskPassword(std::string_view text);

// `message` masked as above, and with every password of `url` replaced by "***" wherever it
// appears, for messages that quote the password without the URL around it.
std::string RedactPasswords(std::string_view message, std::string_view url);

}  // namespace kl80x::production
