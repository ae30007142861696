// SPDX-License-Identifier: MIT
#include "kl80x/config/record_hex.h"

namespace kl80x {
namespace {

// Writes a configuration record as hex text and reads such text back into a record. The writer
// emits uppercase digits either in rows of sixteen bytes or on one line. The reader takes both
// layouts because it skips blanks and line ends, and it also accepts lowercase digits. Each
// character goes through a lookup that answers -1 for a non-digit, which makes the whole parse
// fail rather than yield a partly filled record.
int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string RecordHex(const ChipConfigurationBytes& bytes, HexLayout layout) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string s;
  // Rows needs exactly three characters a byte and OneLine two a byte plus the newline, so this
  // size covers both layouts without a reallocation.
  s.reserve(3 * bytes.size() + 1);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    s += kDigits[bytes[i] >> 4];
    s += kDigits[bytes[i] & 0xF];
    // The separator follows each byte: a newline after indexes 15, 31 and so on and after the last
    // byte, a space otherwise. A short last row therefore still ends in a newline, and no row ends
    // in a space.
    if (layout == HexLayout::Rows) s += (i % 16 == 15 || i + 1 == bytes.size()) ? '\n' : ' ';
  }
  if (layout == HexLayout::OneLine) s += '\n';
  return s;
}

std::optional<ChipConfigurationBytes> ParseRecordHex(std::string_view text) {
  ChipConfigurationBytes bytes{};
  std::size_t digits = 0;
  // -1 means that no first digit is waiting; a real digit is 0 to 15, so the two cannot be
  // confused.
  int high = -1;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    const int d = HexDigitValue(c);
    // The count is checked before the store below, so surplus digits are refused instead of
    // indexing past the record.
    if (d < 0 || digits >= kRecordHexDigits) return std::nullopt;
    if (high < 0) {
      high = d;
    } else {
      // At the second digit of a pair `digits` is odd, so halving it gives the byte index: with
      // digits at 5, '3' then 'F' stores 3 * 16 + 15 = 63 in byte 2.
      bytes[digits / 2] = static_cast<std::uint8_t>(high * 16 + d);
      high = -1;
    }
    ++digits;
  }
  // Too few digits fail here, including empty text and a lone first digit left in `high`.
  if (digits != kRecordHexDigits) return std::nullopt;
  return bytes;
}

}  // namespace kl80x
