// SPDX-License-Identifier: MIT
#include "kl80x/production/serial_pattern.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kl80x::production {
namespace {

using namespace std::chrono;
using ::testing::HasSubstr;

// A fixed date keeps the expected strings independent of the clock, and the single-digit day makes
// a missing leading zero visible: {DD} must give 08.
constexpr year_month_day kDate{year{2026}, December, day{8}};

// The scope is the pattern with its date filled in and the counter left as a field, its width
// written without leading zeros, so {SEQ:06} comes back as {SEQ:6}. The max is the largest number
// that fits the width: 10^6 - 1 = 999999 for six digits.
struct Produced {
  const char* pattern;
  std::uint64_t sequence;
  const char* serial;
  const char* scope;
  std::uint64_t max;
};

TEST(SerialPattern, FillsFieldsAndPadsTheCounter) {
  const Produced cases[] = {
      {"KL{YYMMDD}{SEQ:06}", 42, "KL261208000042", "KL261208{SEQ:6}", 999999},
      {"{YYYYMMDD}{SEQ:7}", 1234567, "202612081234567", "20261208{SEQ:7}", 9999999},
      {"A{YYYY}B{MM}C{DD}D{SEQ:2}", 7, "A2026B12C08D07", "A2026B12C08D{SEQ:2}", 99},
      {"{SEQ:15}", 1, "000000000000001", "{SEQ:15}", 999999999999999},
      {"x{YY}{SEQ:1}", 9, "x269", "x26{SEQ:1}", 9},
  };
  for (const Produced& c : cases) {
    SCOPED_TRACE(c.pattern);
    SerialPattern p;
    std::string error;
    // A failed ASSERT leaves the whole test, so the checks below never read a pattern that did not
    // parse, but later rows are not run either.
    ASSERT_TRUE(SerialPattern::Parse(c.pattern, p, error)) << error;
    EXPECT_EQ(p.Format(c.sequence, kDate), c.serial);
    EXPECT_EQ(p.Scope(kDate), c.scope);
    EXPECT_EQ(p.MaxSequence(), c.max);
  }
}

// The date is part of the scope only when the pattern has a date field: KL261208{SEQ:6} becomes
// KL261209{SEQ:6} a day later, while KL{SEQ:06} yields the same scope on both days.
TEST(SerialPattern, DatedScopeChangesWithTheDayUndatedDoesNot) {
  SerialPattern dated, plain;
  std::string error;
  ASSERT_TRUE(SerialPattern::Parse("KL{YYMMDD}{SEQ:06}", dated, error));
  ASSERT_TRUE(SerialPattern::Parse("KL{SEQ:06}", plain, error));
  const year_month_day next{year{2026}, December, day{9}};
  EXPECT_NE(dated.Scope(kDate), dated.Scope(next));
  EXPECT_EQ(plain.Scope(kDate), plain.Scope(next));
}

struct Refused {
  const char* pattern;
  const char* why;
};

// The length limit applies to the finished serial, not to the pattern text: {YYYYMMDD}{SEQ:7} is
// 17 characters long yet passes with 8 + 7 = 15, while {SEQ:8} makes 16 and is refused. A refused
// UTF-8 character is quoted whole, but a stray byte such as E9 appears as a readable escape.
TEST(SerialPattern, RefusesBeforeAnythingStarts) {
  const Refused cases[] = {
      // 2 + 6 + 8 = 16 characters: one too many for the serial-number field.
      {"KL{YYMMDD}{SEQ:08}", "have 16 characters, and the serial-number field holds at most 15"},
      {"{YYYYMMDD}{SEQ:8}", "have 16 characters"},
      {"{SEQ:16}", "width of 1 to 15"},
      {"KL-{SEQ:06}", "the character '-' is refused"},
      {"KL {SEQ:06}", "the character ' ' is refused"},
      {"K\xC3\xA9{SEQ:4}", "the character '\xC3\xA9' is refused in a serial number"},
      {"K\xE9{SEQ:4}", "the character '\\xE9' is refused"},
      {"KL{SEQ:0}", "width of 1 to 15"},
      {"KL{SEQ:}", "width of 1 to 15"},
      {"KL{SEQ:x6}", "width of 1 to 15"},
      {"KL{YYMMDD}", "it has no counter"},
      {"{SEQ:3}{SEQ:3}", "more than one counter"},
      {"KL{HH}{SEQ:3}", "unknown field {HH}"},
      {"KL{SEQ:3", "a '{' without its '}'"},
      {"KL}{SEQ:3}", "a '}' without its '{'"},
      {"", "it has no counter"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.pattern);
    SerialPattern p;
    std::string error;
    EXPECT_FALSE(SerialPattern::Parse(c.pattern, p, error));
    EXPECT_THAT(error, HasSubstr(c.why));
    // The message must also quote the pattern as given, even when it is empty.
    EXPECT_THAT(error, HasSubstr(std::string("serial pattern \"") + c.pattern + "\""));
  }
}

// The input mixes CRLF and LF endings, indentation, a trailing comment and a last line without a
// newline; none of these may leak into a serial.
TEST(SerialList, TakesOneSerialALineAndSkipsBlanksAndComments) {
  std::vector<std::string> serials;
  std::string error;
  ASSERT_TRUE(ParseSerialList("# customer ACME, lot 7\r\nAC0001\r\n\n  AC0002  # boxed\n\t\nAC0003",
                              serials, error))
      << error;
  EXPECT_EQ(serials, (std::vector<std::string>{"AC0001", "AC0002", "AC0003"}));
}

TEST(SerialList, RefusesABadSerialOrADuplicateNamingItsLines) {
  const struct {
    const char* content;
    const char* message;
  } cases[] = {
      {"AC0001\nAC-0002\n", "line 2: serial number \"AC-0002\": the character '-'"},
      {"AC0001\nAC0002\n\nAC0001\n", "line 4: serial number \"AC0001\" stands on line 1"},
      {"AC0001\nABCDEFGHIJKLMNOP\n", "line 2: serial number \"ABCDEFGHIJKLMNOP\" has 16"},
      {"# nothing here\n\n", "holds no serial number"},
      {"A\xC3\xA9\n", "the character '\xC3\xA9'"},
  };
  for (const auto& c : cases) {
    // The preset entry proves that a failed parse leaves the caller's list untouched, even when a
    // valid AC0001 came before the bad line.
    std::vector<std::string> serials{"kept"};
    std::string error;
    EXPECT_FALSE(ParseSerialList(c.content, serials, error)) << c.content;
    EXPECT_THAT(error, HasSubstr(c.message));
    EXPECT_EQ(serials, std::vector<std::string>{"kept"});
  }
}

}  // namespace
}  // namespace kl80x::production
