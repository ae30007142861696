// SPDX-License-Identifier: MIT
#include "kl80x/log/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace kl80x {
namespace {

// Pairs a Format result with the text it must equal; the results are computed while a table is
// built, and a loop compares them afterwards. The tables go from plain conversions to UTF-16
// arguments, and the last test runs ToUtf16 and ToUtf8 directly, malformed input included.
struct Case {
  std::string got;
  std::string want;
};

TEST(LogFormat, ConversionsFlagsAndWidths) {
  // Width is a minimum and counts the sign: %05d turns -42 into -0042, while 1234 under %03d stays
  // whole. A minus flag cancels zero padding. Integers print at their argument's own size without
  // a length modifier, and a null C string prints as nothing. Arguments are not scanned again, so
  // 50%d comes out as it went in.
  const Case cases[] = {
      {Format("%d", 42), "42"},
      {Format("%d|%i", -7, -8), "-7|-8"},
      {Format("%5d|%-5d|", 42, 42), "   42|42   |"},
      {Format("%05d", -42), "-0042"},
      {Format("%-05d|%03d|%0d", 42, 1234, 7), "42   |1234|7"},
      {Format("%u", std::numeric_limits<std::uint32_t>::max()), "4294967295"},
      {Format("%d", std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Format("%u", std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Format("%x %X", 0xABCu, 0xABCu), "abc ABC"},
      {Format("%08X|%02x|%2x", 0xBEEFu, std::uint8_t{5}, 0x123), "0000BEEF|05|123"},
      // Negative values under an unsigned conversion show their own width's two's complement.
      {Format("%x", -1), "ffffffff"},
      {Format("%x", std::int8_t{-1}), "ff"},
      {Format("%X", std::int16_t{-2}), "FFFE"},
      {Format("%x", std::int64_t{-1}), "ffffffffffffffff"},
      {Format("%u", -1), "4294967295"},
      {Format("%u %u %u %u", std::uint8_t{1}, std::uint16_t{2}, 3UL, std::size_t{4}), "1 2 3 4"},
      {Format("%s|%5s|%-5s|%-7s|", "abc", "ab", "ab", "?"), "abc|   ab|ab   |?      |"},
      {Format("%s", std::string("str")), "str"},
      {Format("%s", static_cast<const char*>(nullptr)), ""},
      {Format("%%"), "%"},
      {Format("100%% %s%%", "50%d"), "100% 50%d%"},
      {Format("no conversions"), "no conversions"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(LogFormat, Utf16ArgumentsBecomeUtf8) {
  // Literals are split where a letter such as e follows a hex escape, which would otherwise
  // swallow it as another digit. Unpaired surrogates become U+FFFD, which is EF BF BD in UTF-8.
  const Case cases[] = {
      {Format("%s", u"Grüße"),
       "Gr\xC3\xBC\xC3\x9F"
       "e"},
      {Format("%s", std::u16string(u"\u20AC1")),
       "\xE2\x82\xAC"
       "1"},
      {Format("%s", u"\xD83D\xDE00"), "\xF0\x9F\x98\x80"},               // a surrogate pair
      {Format("[%s]", std::u16string(1, u'\xD800')), "[\xEF\xBF\xBD]"},  // lone high surrogate
      {Format("[%s]", std::u16string(u"\xDC00"
                                     "a")),
       "[\xEF\xBF\xBD"
       "a]"},
      // Widths count characters, not bytes.
      {Format("%3s|%-3s|", u"é", "é"), "  \xC3\xA9|\xC3\xA9  |"},
      {Format("%-2s|", u"\xD83D\xDE00"), "\xF0\x9F\x98\x80 |"},
      {Format("%s", static_cast<const char16_t*>(nullptr)), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);

  // Longer than the converter's stack buffer.
  const std::u16string many(500, u'\u00E9');
  std::string want;
  for (int i = 0; i < 500; ++i) want += "\xC3\xA9";
  EXPECT_EQ(Format("%s", many), want);
}

TEST(LogFormat, Utf8Utf16Conversions) {
  // One character for each UTF-8 length, 1 to 4 bytes, in both directions.
  EXPECT_EQ(ToUtf16("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), u"a\u00E9\u20AC\xD83D\xDE00");
  EXPECT_EQ(ToUtf8(u"a\u00E9\u20AC\xD83D\xDE00"), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  // Malformed UTF-8: truncated, overlong, encoded surrogate, stray continuation, beyond U+10FFFF.
  const struct {
    std::string in;
    std::u16string want;
  } bad[] = {
      {"\xC3", u"\uFFFD"},
      {"\xE2\x82", u"\uFFFD\uFFFD"},
      {"\xC0\xAF", u"\uFFFD\uFFFD"},
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"\x80"
       "a",
       u"\uFFFD"
       "a"},
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& b : bad) EXPECT_EQ(ToUtf16(b.in), b.want) << b.in;
}

}  // namespace
}  // namespace kl80x
