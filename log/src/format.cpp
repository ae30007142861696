// SPDX-License-Identifier: MIT
#include "kl80x/log/format.h"

#include <array>
#include <cstring>

namespace kl80x {
namespace detail {
void FormatStringDoesNotMatchArguments(const char*) {}
}  // namespace detail

namespace {

// One parsed conversion such as "%-8s" or "%05d". VFormat fills a fresh one per '%', so no flag or
// width carries over to the next conversion.
struct Spec {
  bool left = false;
  bool zero = false;
  std::size_t width = 0;
  char conv = 0;
};

// Appends in slices of at most 32 characters, so a wide field needs no allocation: a count of 70
// goes out as 32, 32 and 6. A count of zero appends nothing.
void Pad(FormatSink& sink, std::size_t count, char c) {
  static constexpr std::string_view kBlanks = "                                ";
  static constexpr std::string_view kZeros = "00000000000000000000000000000000";
  const std::string_view fill = c == '0' ? kZeros : kBlanks;
  while (count > 0) {
    const std::size_t n = count < fill.size() ? count : fill.size();
    sink.Append(fill.substr(0, n));
    count -= n;
  }
}

// Counts the code points of UTF-8 text, so that widths pad characters, not bytes.
std::size_t CodePoints(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Text is never cut to the width, and the zero flag is ignored here: padding is always blanks.
// With no width the code points are not counted at all, as the result could not change the output.
void EmitText(FormatSink& sink, const Spec& spec, std::string_view text) {
  const std::size_t len = spec.width > 0 ? CodePoints(text) : 0;
  const std::size_t pad = spec.width > len ? spec.width - len : 0;
  if (!spec.left) Pad(sink, pad, ' ');
  sink.Append(text);
  if (spec.left) Pad(sink, pad, ' ');
}

// Calls f(code point) for each character of UTF-16 text; a lone surrogate becomes U+FFFD.
template <class F>
void ForEachCodePoint(std::u16string_view text, F&& f) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    // The bound on i + 1 is tested before the next unit is read, so a high surrogate at the very
    // end falls through to the replacement branch. For a pair such as D83D DE00 the sum is 0x10000
    // + 0xF400 + 0x200 = 0x1F600.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (!f(cp)) return;
  }
}

// Writes one code point (at most U+10FFFF) as UTF-8; returns the byte count.
std::size_t EncodeUtf8(char32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  // Surrogates would land in this branch as well; ForEachCodePoint has already replaced them.
  // U+20AC, for example, becomes E2 82 AC.
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// UTF-16 text converted on the fly through a small stack buffer, so that logging a UTF-16
// argument allocates nothing.
void EmitText16(FormatSink& sink, const Spec& spec, std::u16string_view text) {
  // The text is walked twice because right alignment needs the character count before the first
  // character is written. Both walks count a lone surrogate as one character, so the padding
  // matches what is printed.
  std::size_t chars = 0;
  ForEachCodePoint(text, [&](char32_t) {
    ++chars;
    return true;
  });
  const std::size_t pad = spec.width > chars ? spec.width - chars : 0;
  if (!spec.left) Pad(sink, pad, ' ');
  char buf[128];
  std::size_t used = 0;
  ForEachCodePoint(text, [&](char32_t cp) {
    // Flushes while a four-byte character, the longest, might not fit. Each piece therefore ends
    // on a character boundary.
    if (used + 4 > sizeof buf) {
      sink.Append(std::string_view(buf, used));
      used = 0;
    }
    used += EncodeUtf8(cp, buf + used);
    return true;
  });
  if (used > 0) sink.Append(std::string_view(buf, used));
  if (spec.left) Pad(sink, pad, ' ');
}

// Splits the value into a sign and a 64-bit magnitude, then lays out padding, sign and digits. An
// unsigned argument prints its full value even under 'd', so it never gets a minus sign.
void EmitInteger(FormatSink& sink, const Spec& spec, const FormatArg& arg) {
  bool negative = false;
  std::uint64_t magnitude = 0;
  const bool isSignedConv = spec.conv == 'd' || spec.conv == 'i';
  if (arg.kind == ArgKind::Signed) {
    if (isSignedConv) {
      negative = arg.i < 0;
      // Negating after the cast to unsigned keeps the smallest 64-bit value well defined; negating
      // it as a signed number would overflow.
      magnitude =
          negative ? 0 - static_cast<std::uint64_t>(arg.i) : static_cast<std::uint64_t>(arg.i);
    } else {
      // Unsigned conversions show a negative value in its own width, as two's complement.
      magnitude = static_cast<std::uint64_t>(arg.i);
      // Eight-byte values skip the mask because a shift by 64 is undefined. A one-byte -5 is
      // masked with 0xFF and prints as fb under 'x'.
      if (arg.bytes < 8) magnitude &= (std::uint64_t{1} << (8 * arg.bytes)) - 1;
    }
  } else {
    magnitude = arg.u;
  }

  const unsigned base = (spec.conv == 'x' || spec.conv == 'X') ? 16 : 10;
  const char* digits = spec.conv == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  // The longest magnitude takes 20 decimal digits, so 24 is enough; the sign is kept apart.
  std::array<char, 24> buf{};
  std::size_t n = 0;
  // Constant divisors: the compiler turns them into shifts and multiplications.
  if (base == 16) {
    // Digits come out lowest first and are stored from the end of the buffer backwards. Testing
    // after the body makes zero print as one "0".
    do {
      buf[buf.size() - 1 - n++] = digits[magnitude & 0xF];
      magnitude >>= 4;
    } while (magnitude != 0);
  } else {
    do {
      buf[buf.size() - 1 - n++] = digits[magnitude % 10];
      magnitude /= 10;
    } while (magnitude != 0);
  }
  const std::string_view body(buf.data() + buf.size() - n, n);
  const std::string_view sign = negative ? "-" : "";

  const std::size_t total = sign.size() + body.size();
  const std::size_t pad = spec.width > total ? spec.width - total : 0;
  // Left alignment overrides the zero flag, since zeros after the digits would change the number
  // read.
  const bool zeroPad = spec.zero && !spec.left;

  // The usual field is short: build it whole and hand it over in one piece.
  char field[64];
  // Both layouts must stay in step: blanks go before the sign, zeros between sign and digits. With
  // "%05d", -42 has a total of 3 and a pad of 2, giving "-0042"; with "%-5d" it gives "-42  ".
  if (pad + total <= sizeof field) {
    std::size_t used = 0;
    const auto put = [&](std::string_view s) {
      if (s.empty()) return;  // an empty view may have no storage at all
      std::memcpy(field + used, s.data(), s.size());
      used += s.size();
    };
    const auto fill = [&](std::size_t count, char c) {
      std::memset(field + used, c, count);
      used += count;
    };
    if (!spec.left && !zeroPad) fill(pad, ' ');
    put(sign);
    if (zeroPad) fill(pad, '0');
    put(body);
    if (spec.left) fill(pad, ' ');
    sink.Append(std::string_view(field, used));
    return;
  }

  if (!spec.left && !zeroPad) Pad(sink, pad, ' ');
  sink.Append(sign);
  if (zeroPad) Pad(sink, pad, '0');
  sink.Append(body);
  if (spec.left) Pad(sink, pad, ' ');
}

}  // namespace

// Copies literal text to the sink and hands each conversion, with the next argument in order, to
// one of the Emit functions. The sink reports nothing back, so the walk goes on to the end of the
// format even when a bounded sink has stopped keeping text. Surplus arguments are ignored.
void VFormat(FormatSink& sink, std::string_view f, const FormatArg* args, std::size_t count) {
  std::size_t next = 0;
  std::size_t i = 0;
  while (i < f.size()) {
    const std::size_t start = i;
    i = f.find('%', i);
    if (i == std::string_view::npos) {
      sink.Append(f.substr(start));
      break;
    }
    if (i > start) sink.Append(f.substr(start, i - start));
    ++i;  // '%'
    // "%%" is settled before any argument is taken, so it does not shift the later ones.
    if (i < f.size() && f[i] == '%') {
      sink.Append("%");
      ++i;
      continue;
    }
    Spec spec;
    // Leading zeros are consumed here as flags, so in "%05d" the width loop starts at the 5.
    for (; i < f.size() && (f[i] == '-' || f[i] == '0'); ++i) {
      if (f[i] == '-')
        spec.left = true;
      else
        spec.zero = true;
    }
    // Widths are clamped so that a format cannot ask for gigabytes.
    constexpr std::size_t kMaxWidth = 4096;
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
      spec.width = spec.width * 10 + static_cast<std::size_t>(f[i++] - '0');
      // Clamping after each digit, not once at the end, also keeps the multiplication from
      // overflowing on a long run of digits.
      if (spec.width > kMaxWidth) spec.width = kMaxWidth;
    }
    if (i >= f.size()) break;  // unreachable for checked formats
    spec.conv = f[i++];
    if (next >= count) break;  // unreachable for checked formats
    // The argument is used up even if its kind does not suit the conversion; nothing is then
    // written for it, and later conversions still get their own arguments.
    const FormatArg& arg = args[next++];
    const bool isText = arg.kind == ArgKind::Text8 || arg.kind == ArgKind::Text16;
    if (spec.conv == 's' && isText) {
      if (arg.kind == ArgKind::Text8) {
        EmitText(sink, spec, std::string_view(static_cast<const char*>(arg.p), arg.n));
      } else {
        EmitText16(sink, spec, std::u16string_view(static_cast<const char16_t*>(arg.p), arg.n));
      }
    } else if (spec.conv != 's' && !isText) {
      EmitInteger(sink, spec, arg);
    }
  }
}

std::string ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  ForEachCodePoint(text, [&](char32_t cp) {
    char buf[4];
    out.append(buf, EncodeUtf8(cp, buf));
    return true;
  });
  return out;
}

// Each malformed byte yields one U+FFFD and decoding resumes at the next byte, so bad input never
// fails the call. No unit comes from less than one byte, so the reservation made here is always
// enough.
std::u16string ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    char32_t cp = 0xFFFD;
    std::size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      len = 0;  // stray continuation or invalid lead byte
    }
    if (len == 0) {
      out.push_back(u'\uFFFD');
      ++i;
      continue;
    }
    // Checked first so that a sequence cut off by the end of the text is never read past it.
    bool ok = i + len <= text.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const unsigned char cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80)
        ok = false;
      else
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Smallest code point allowed for each sequence length, indexed by len; it rejects overlong
    // forms. C0 AF decodes to 0x2F, which is below 0x80, so it is refused.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (!ok || cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(u'\uFFFD');
      // Skips only the lead byte, so a good character after a broken sequence survives: E2 41
      // gives U+FFFD and then 'A'.
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      // The remaining 20 bits are split into two tens: U+1F600 leaves 0xF600, which gives D83D and
      // DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

}  // namespace kl80x
