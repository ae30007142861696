// SPDX-License-Identifier: MIT
// printf-style formatting whose format strings are checked against their arguments at compile
// time. A conversion that does not fit its argument (a %s given a number, a %d given a text, too
// few or too many arguments) is a compile error, so no call can read an argument the wrong way.
//
// Supported conversions: %d %i %u %x %X %s %%, with the flags - (left-justify) and 0 (zero-fill)
// and a width. The argument's own type decides its size, so there are no length modifiers, and
// nothing uses a precision: a format with either does not compile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

namespace kl80x {

enum class ArgKind : std::uint8_t { Signed, Unsigned, Text8, Text16 };

// One type-erased argument. Texts are views: they must outlive the formatting call.
struct FormatArg {
  ArgKind kind = ArgKind::Signed;
  std::uint8_t bytes = 0;  // width of an integer argument, for %x / %u of negative values
  std::int64_t i = 0;
  std::uint64_t u = 0;
  const void* p = nullptr;
  std::size_t n = 0;
};

template <class T>
struct FormatArgTraits;  // no definition: an unsupported argument type does not compile

namespace detail {
template <class T>
inline constexpr bool kPlainInteger =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
    !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t> &&
    !std::is_same_v<T, wchar_t>;
}  // namespace detail

template <class T>
requires detail::kPlainInteger<T>
struct FormatArgTraits<T> {
  static constexpr ArgKind kind = std::is_signed_v<T> ? ArgKind::Signed : ArgKind::Unsigned;
  static FormatArg Make(T v) {
    FormatArg a;
    a.kind = kind;
    a.bytes = sizeof(T);
    if constexpr (std::is_signed_v<T>) {
      a.i = v;
    } else {
      a.u = v;
    }
    return a;
  }
};

template <>
struct FormatArgTraits<std::string_view> {
  static constexpr ArgKind kind = ArgKind::Text8;
  static FormatArg Make(std::string_view v) {
    FormatArg a;
    a.kind = kind;
    a.p = v.data();
    a.n = v.size();
    return a;
  }
};
template <>
struct FormatArgTraits<std::string> : FormatArgTraits<std::string_view> {};
template <>
struct FormatArgTraits<const char*> {
  static constexpr ArgKind kind = ArgKind::Text8;
  static FormatArg Make(const char* v) {
    return FormatArgTraits<std::string_view>::Make(v ? std::string_view(v) : std::string_view());
  }
};
template <>
struct FormatArgTraits<char*> : FormatArgTraits<const char*> {};

template <>
struct FormatArgTraits<std::u16string_view> {
  static constexpr ArgKind kind = ArgKind::Text16;
  static FormatArg Make(std::u16string_view v) {
    FormatArg a;
    a.kind = kind;
    a.p = v.data();
    a.n = v.size();
    return a;
  }
};
template <>
struct FormatArgTraits<std::u16string> : FormatArgTraits<std::u16string_view> {};
template <>
struct FormatArgTraits<const char16_t*> {
  static constexpr ArgKind kind = ArgKind::Text16;
  static FormatArg Make(const char16_t* v) {
    return FormatArgTraits<std::u16string_view>::Make(v ? std::u16string_view(v)
                                                        : std::u16string_view());
  }
};
template <>
struct FormatArgTraits<char16_t*> : FormatArgTraits<const char16_t*> {};

namespace detail {

// Reached only from a failed compile-time check: calling a non-constexpr function there makes
// the compiler reject the format string and name this function in its message.
void FormatStringDoesNotMatchArguments(const char* why);

constexpr void CheckFormat(std::string_view f, std::initializer_list<ArgKind> kinds) {
  const ArgKind* next = kinds.begin();
  std::size_t i = 0;
  while (i < f.size()) {
    if (f[i] != '%') {
      ++i;
      continue;
    }
    ++i;
    if (i < f.size() && f[i] == '%') {
      ++i;
      continue;
    }
    while (i < f.size() && (f[i] == '-' || f[i] == '0')) ++i;
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') ++i;
    if (i >= f.size()) FormatStringDoesNotMatchArguments("format ends inside a conversion");
    const char c = f[i++];
    if (next == kinds.end()) FormatStringDoesNotMatchArguments("more conversions than arguments");
    const ArgKind k = *next++;
    switch (c) {
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
        if (k != ArgKind::Signed && k != ArgKind::Unsigned)
          FormatStringDoesNotMatchArguments("integer conversion given a text");
        break;
      case 's':
        if (k != ArgKind::Text8 && k != ArgKind::Text16)
          FormatStringDoesNotMatchArguments("%s given a number");
        break;
      default:
        FormatStringDoesNotMatchArguments("unsupported conversion");
    }
  }
  if (next != kinds.end()) FormatStringDoesNotMatchArguments("more arguments than conversions");
}

}  // namespace detail

template <class... Args>
class FormatString {
 public:
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view>
  consteval FormatString(const S& s) : str_(s) {  // NOLINT: implicit by design, like std::format
    detail::CheckFormat(str_, {FormatArgTraits<Args>::kind...});
  }
  constexpr std::string_view get() const { return str_; }

 private:
  std::string_view str_;
};

// The format type for a call with arguments Args (arrays decay, references and const drop).
template <class... Args>
using FormatFor = FormatString<std::decay_t<Args>...>;

// Receives formatted text piece by piece.
class FormatSink {
 public:
  virtual ~FormatSink() = default;
  virtual void Append(std::string_view text) = 0;
};

// Formats `fmt` (already checked against `args`) into `sink`. Texts given as UTF-16 are written
// as UTF-8; a lone surrogate becomes U+FFFD.
void VFormat(FormatSink& sink, std::string_view fmt, const FormatArg* args, std::size_t count);

template <class T>
FormatArg MakeFormatArg(const T& v) {
  return FormatArgTraits<std::decay_t<T>>::Make(v);
}

template <class... Args>
void FormatTo(FormatSink& sink, FormatFor<Args...> fmt, const Args&... args) {
  const FormatArg list[sizeof...(Args) + 1] = {MakeFormatArg(args)..., FormatArg{}};
  VFormat(sink, fmt.get(), list, sizeof...(Args));
}

template <class... Args>
std::string Format(FormatFor<Args...> fmt, const Args&... args) {
  struct StringSink final : FormatSink {
    std::string out;
    void Append(std::string_view t) override { out.append(t); }
  } sink;
  FormatTo<Args...>(sink, fmt, args...);
  return std::move(sink.out);
}

// UTF-16 <-> UTF-8. Malformed input becomes U+FFFD; nothing reads past the given view.
std::string ToUtf8(std::u16string_view text);
std::u16string ToUtf16(std::string_view text);

}  // namespace kl80x
