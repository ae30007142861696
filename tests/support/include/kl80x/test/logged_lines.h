// SPDX-License-Identifier: MIT
// Logged lines as (style, text) pairs, and the comparison of all three places a LogCapture
// writes to against them.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "kl80x/config/chip_configuration.h"
#include "kl80x/test/log_capture.h"

namespace kl80x::test {

// The two styles a session line can have.
enum class Style { Diagnostic, UserFacing };
inline constexpr Style D = Style::Diagnostic;
inline constexpr Style U = Style::UserFacing;

struct Line {
  Style style;
  std::string text;
};
using Lines = std::vector<Line>;

inline Lines Concat(std::initializer_list<Lines> parts) {
  Lines all;
  for (const Lines& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The hex dump lines of a record, built independently of the session's own formatting.
inline Lines DumpOf(const ChipConfiguration& record) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const ChipConfigurationBytes b = Serialize(record);
  auto hex = [](unsigned v, int digits) {
    std::string s;
    for (int d = digits - 1; d >= 0; --d) s += kHex[(v >> (4 * d)) & 0xF];
    return s;
  };
  Lines lines;
  for (unsigned start = 0; start < b.size(); start += 16) {
    std::string l = hex(start, 4) + ":";
    for (unsigned j = start; j < start + 16 && j < b.size(); j += 2)
      l += " " + hex(b[j], 2) + hex(b[j + 1], 2);
    lines.push_back({U, l});
  }
  return lines;
}

// What each of the three places must hold after the given lines, in order.
struct Places {
  std::string file, out, pane;
};

inline Places Expected(const Lines& lines) {
  Places p;
  for (const Line& l : lines) {
    const std::string text = l.text + "\r\n";
    if (l.style == D) {
      p.file += AsInFile(text);
      p.out += text;
    } else {
      p.file += std::string(kFixedPrefix) + AsInFile(text);
      p.pane += text;
    }
  }
  return p;
}

inline Places Actual(const LogCapture& capture) {
  return Places{capture.FileText(), capture.StdoutText(), capture.PaneText()};
}

}  // namespace kl80x::test

// Compares all three places line for line, so that a wrong style, text or order shows.
#define EXPECT_LOGGED(capture, lines)                                   \
  do {                                                                  \
    const ::kl80x::test::Places want_ = ::kl80x::test::Expected(lines); \
    const ::kl80x::test::Places got_ = ::kl80x::test::Actual(capture);  \
    EXPECT_EQ(got_.file, want_.file) << "log file";                     \
    EXPECT_EQ(got_.out, want_.out) << "standard output";                \
    EXPECT_EQ(got_.pane, want_.pane) << "output pane";                  \
  } while (0)
