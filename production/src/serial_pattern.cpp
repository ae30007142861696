// SPDX-License-Identifier: MIT
#include "kl80x/production/serial_pattern.h"

#include <cstdio>
#include <map>

#include "kl80x/config/chip_configuration.h"

namespace kl80x::production {
namespace {

// Plain range comparisons keep the test free of the locale, and a byte outside ASCII fails it
// whether char is signed or not. Parse and CheckSerial both rely on it, so patterns and listed
// serials accept the same characters.
bool IsSerialCharacter(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Pads on the left and never cuts: (7, 3) gives "007", while (1234, 3) gives "1234". Callers keep
// the value within the width.
std::string Digits(std::uint64_t value, unsigned width) {
  std::string s = std::to_string(value);
  if (s.size() < width) s.insert(0, width - s.size(), '0');
  return s;
}

// Built by appending: GCC 12 at -O3 takes `"\"" + std::string(text)` for an overlapping copy
// (-Wrestrict), which breaks a Release build with warnings as errors.
std::string Quoted(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted.push_back('"');
  quoted.append(text);
  quoted.push_back('"');
  return quoted;
}

}  // namespace

namespace {

// The character that starts at `i`: the whole UTF-8 sequence when it is one, else the byte as
// \xHH, so that a message never holds a broken byte.
std::string CharacterAt(std::string_view text, std::size_t i) {
  // Where char is signed, a byte such as 0xC3 would be negative and the shifts below would give
  // the wrong class.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  // The high bits of the lead byte give the length: 0xC3 >> 5 is 6, so two bytes. A stray
  // continuation byte such as 0x80 matches no case and gets 0.
  std::size_t length = lead < 0x80           ? 1
                       : (lead >> 5) == 0x6  ? 2
                       : (lead >> 4) == 0xE  ? 3
                       : (lead >> 3) == 0x1E ? 4
                                             : 0;
  // The bound is tested before a following byte is read, so a sequence cut off by the end of the
  // text counts as broken and is shown as its lead byte in hex.
  bool whole = length > 0 && i + length <= text.size();
  for (std::size_t k = 1; whole && k < length; ++k) whole = (byte(i + k) & 0xC0) == 0x80;
  // Control characters and DEL are whole characters too, but are escaped so that they stay
  // visible: a tab becomes \x09.
  if (whole && (lead >= 0x80 || (lead >= 0x20 && lead < 0x7F)))
    return std::string(text.substr(i, length));
  char hex[8];
  std::snprintf(hex, sizeof hex, "\\x%02X", lead);
  return hex;
}

}  // namespace

// Walks the text once from left to right, collecting pieces and the rendered length in a local
// pattern. On failure `error` is set and `out` keeps its earlier value.
bool SerialPattern::Parse(std::string_view text, SerialPattern& out, std::string& error) {
  const std::string prefix = "serial pattern " + Quoted(text) + ": ";
  SerialPattern p;
  p.text_ = std::string(text);
  std::size_t length = 0;
  int counters = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '}') {
      error = prefix + "a '}' without its '{'";
      return false;
    }
    if (text[i] != '{') {
      const char c = text[i];
      if (!IsSerialCharacter(c)) {
        error = prefix + "the character '" + CharacterAt(text, i) +
                "' is refused in a serial number, which takes only the letters A-Z and a-z and "
                "the digits 0-9";
        return false;
      }
      // Neighbouring literal characters share one piece: "AB{YY}C" becomes the literal "AB", a
      // two-digit year and the literal "C".
      if (p.pieces_.empty() || p.pieces_.back().kind != Kind::Literal)
        p.pieces_.push_back({Kind::Literal, ""});
      p.pieces_.back().text.push_back(c);
      ++length;
      ++i;
      continue;
    }
    const std::size_t close = text.find('}', i);
    if (close == std::string_view::npos) {
      error = prefix + "a '{' without its '}'";
      return false;
    }
    // The field ends at the first '}', so "{A{YY}" yields the field "A{YY", which is refused as
    // unknown, as is the empty field of "{}".
    const std::string_view field = text.substr(i + 1, close - i - 1);
    i = close + 1;
    struct Named {
      std::string_view name;
      std::initializer_list<Kind> kinds;
    };
    static const Named kDates[] = {
        {"YYYY", {Kind::Year4}},
        {"YY", {Kind::Year2}},
        {"MM", {Kind::Month}},
        {"DD", {Kind::Day}},
        {"YYMMDD", {Kind::Year2, Kind::Month, Kind::Day}},
        {"YYYYMMDD", {Kind::Year4, Kind::Month, Kind::Day}},
    };
    bool known = false;
    for (const Named& d : kDates) {
      if (field != d.name) continue;
      for (Kind k : d.kinds) {
        p.pieces_.push_back({k, ""});
        // `length` counts rendered characters, not pattern text: {YYYYMMDD} adds 4 + 2 + 2 = 8.
        length += k == Kind::Year4 ? 4 : 2;
      }
      known = true;
    }
    if (known) continue;
    if (field.substr(0, 4) == "SEQ:") {
      const std::string_view digits = field.substr(4);
      unsigned width = 0;
      // Limiting the text to two digits matters: on a longer one `width` could wrap round to an
      // acceptable value. With `numeric` false, whatever the loop leaves in `width` is ignored.
      // "06" gives 6.
      bool numeric = !digits.empty() && digits.size() <= 2;
      for (char c : digits) {
        if (c < '0' || c > '9') numeric = false;
        width = width * 10 + static_cast<unsigned>(c - '0');
      }
      if (!numeric || width < 1 || width > kSerialNumberMaxUnits) {
        error = prefix + "the counter {" + std::string(field) + "} needs a width of 1 to " +
                std::to_string(kSerialNumberMaxUnits) + " digits, as in {SEQ:06}";
        return false;
      }
      ++counters;
      // A second counter would overwrite this width, but the count check after the loop refuses
      // such a pattern.
      p.width_ = width;
      p.pieces_.push_back({Kind::Sequence, ""});
      length += width;
      continue;
    }
    error = prefix + "unknown field {" + std::string(field) +
            "}; the fields are {YYYY}, {YY}, {MM}, {DD}, {YYMMDD}, {YYYYMMDD} and {SEQ:N}";
    return false;
  }
  if (counters != 1) {
    error = prefix + (counters == 0 ? "it has no counter" : "it has more than one counter") +
            "; exactly one {SEQ:N} makes every serial different";
    return false;
  }
  if (length > kSerialNumberMaxUnits) {
    error = prefix + "its serial numbers have " + std::to_string(length) +
            " characters, and the serial-number field holds at most " +
            std::to_string(kSerialNumberMaxUnits);
    return false;
  }
  // The structural checks above are exact; the record's own check for setting confirms them on
  // the widest serial the pattern can give.
  const std::string widest = p.Render(
      p.MaxSequence(),
      std::chrono::year_month_day{std::chrono::year{9999} / std::chrono::December / 31}, false);
  ChipConfiguration record = DefaultConfiguration();
  // Widening char by char is correct only because every character is ASCII by now: literals were
  // checked and the other pieces render as digits.
  const std::u16string serial(widest.begin(), widest.end());
  if (!BuildStringDescriptors(record, u"TORV", u"TORV SuperSpeed-FIFO Bridge", serial) ||
      !CheckForSetting(record)) {
    error = prefix + "its serial numbers, such as " + Quoted(widest) +
            ", are refused by the check for setting";
    return false;
  }
  out = std::move(p);
  return true;
}

// Ten to the power of the width, less one: width 3 gives 999. TakeSerial stops allocating there
// and CounterRemaining subtracts from it.
std::uint64_t SerialPattern::MaxSequence() const {
  std::uint64_t max = 1;
  for (unsigned i = 0; i < width_; ++i) max *= 10;
  return max - 1;
}

// Shared by Format and Scope, so the two cannot drift apart. With `counterAsField` the counter is
// written as its field and `sequence` is not used.
std::string SerialPattern::Render(std::uint64_t sequence, std::chrono::year_month_day date,
                                  bool counterAsField) const {
  const unsigned year = static_cast<unsigned>(static_cast<int>(date.year()));
  std::string s;
  for (const Piece& piece : pieces_) {
    switch (piece.kind) {
      case Kind::Literal:
        s += piece.text;
        break;
      case Kind::Year4:
        s += Digits(year % 10000, 4);
        break;
      case Kind::Year2:
        s += Digits(year % 100, 2);
        break;
      case Kind::Month:
        s += Digits(static_cast<unsigned>(date.month()), 2);
        break;
      case Kind::Day:
        s += Digits(static_cast<unsigned>(date.day()), 2);
        break;
      case Kind::Sequence: {
        if (counterAsField) {
          // The width is written as a number, so {SEQ:06} and {SEQ:6} both give "{SEQ:6}" and
          // share one counter.
          s += "{SEQ:" + std::to_string(width_) + "}";
        } else {
          s += Digits(sequence, width_);
        }
        break;
      }
    }
  }
  return s;
}

// The result is the key of the counter row. "A{YYMMDD}{SEQ:4}" on 5 March 2031 gives
// "A310305{SEQ:4}", so each day counts from 1 again; a pattern without a date field keeps one
// counter throughout. Changing this text would start existing counters afresh.
std::string SerialPattern::Scope(std::chrono::year_month_day date) const {
  return Render(0, date, true);
}

std::string SerialPattern::Format(std::uint64_t sequence, std::chrono::year_month_day date) const {
  return Render(sequence, date, false);
}

}  // namespace kl80x::production

namespace kl80x::production {

// Applies to a finished serial the rules Parse applies to a pattern. Characters come before
// length, so that size() in the length message really counts characters and not UTF-8 bytes.
bool CheckSerial(std::string_view serial, std::string& error) {
  if (serial.empty()) {
    error = "an empty serial number";
    return false;
  }
  for (std::size_t i = 0; i < serial.size(); ++i) {
    if (!IsSerialCharacter(serial[i])) {
      error = "serial number " + Quoted(serial) + ": the character '" + CharacterAt(serial, i) +
              "' is refused in a serial number, which takes only the letters A-Z and a-z and "
              "the digits 0-9";
      return false;
    }
  }
  if (serial.size() > kSerialNumberMaxUnits) {
    error = "serial number " + Quoted(serial) + " has " + std::to_string(serial.size()) +
            " characters, and the serial-number field holds at most " +
            std::to_string(kSerialNumberMaxUnits);
    return false;
  }
  ChipConfiguration record = DefaultConfiguration();
  const std::u16string units(serial.begin(), serial.end());
  if (!BuildStringDescriptors(record, u"TORV", u"TORV SuperSpeed-FIFO Bridge", units) ||
      !CheckForSetting(record)) {
    error = "serial number " + Quoted(serial) + " is refused by the check for setting";
    return false;
  }
  return true;
}

// All or nothing: the first bad or repeated line ends the parse with its line number, and `out` is
// replaced only when the whole list is good.
bool ParseSerialList(std::string_view content, std::vector<std::string>& out, std::string& error) {
  std::vector<std::string> serials;
  std::map<std::string, std::size_t, std::less<>> lineOf;
  std::size_t lineNumber = 0;
  for (std::size_t start = 0; start < content.size();) {
    std::size_t end = content.find('\n', start);
    // A last line without a newline is still read, while a newline at the very end starts no
    // further line.
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(start, end - start);
    start = end + 1;
    // Blank and comment lines count too, so that the number in a message matches the one an editor
    // shows.
    ++lineNumber;
    // The comment goes before the trimming, so "AB12  # spare" leaves "AB12". Without a '#', find
    // gives npos and the whole line stays.
    line = line.substr(0, line.find('#'));
    // The carriage return counts as blank so that files with CRLF line ends are accepted.
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    while (!line.empty() && blank(line.back())) line.remove_suffix(1);
    if (line.empty()) continue;
    const std::string where = "line " + std::to_string(lineNumber) + ": ";
    std::string why;
    if (!CheckSerial(line, why)) {
      error = where + why;
      return false;
    }
    // emplace leaves an existing entry alone, so `it->second` is the line where the serial first
    // stood. The comparison is by exact text: "ab1" and "AB1" are two serials.
    const auto [it, added] = lineOf.emplace(std::string(line), lineNumber);
    if (!added) {
      error = where + "serial number " + Quoted(line) + " stands on line " +
              std::to_string(it->second) + " already; each serial may be used once";
      return false;
    }
    // The vector keeps the order of the file, which the sorted map would lose. ImportSerialList
    // stores that order as the position in which serials are handed out, and it also enters the
    // list's id.
    serials.emplace_back(line);
  }
  if (serials.empty()) {
    error = "the list holds no serial number";
    return false;
  }
  out = std::move(serials);
  return true;
}

}  // namespace kl80x::production
