// SPDX-License-Identifier: MIT
// A configuration document onto a record, field by field as the record's field table describes
// them, and the bounds of the parse (nesting, repeated keys) checked before a document is built.
#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "config_codec.h"
#include "kl80x/log/format.h"

namespace kl80x::cli {
namespace {

using detail::HexDigitValue;
using detail::HexText;
using detail::Json;
using detail::ListChoices;
using detail::ListText;
using detail::TextOf;

// What a value of the wrong kind is, for "expected ..., not ..." messages.
std::string Found(const Json& v) {
  if (v.is_string()) {
    // An override's text need not be UTF-8: shown with replacement characters, never thrown on.
    std::string text = v.dump(-1, ' ', false, Json::error_handler_t::replace);
    // The dump includes its quotes, so a cut text gets a closing one back: 36 bytes, three dots
    // and the quote make 40.
    if (text.size() > 40) text = text.substr(0, 36) + "...\"";
    return "the text " + text;
  }
  if (v.is_number()) return "the number " + v.dump();
  if (v.is_boolean() || v.is_null()) return v.dump();
  return v.is_object() ? "an object" : "an array";
}

// Reads one document onto a record; the first problem ends it.
class Decoder {
 public:
  Decoder(ChipConfiguration& record, CodecError& error) : r_(record), error_(error) {}

  bool Document(const Json& doc);

 private:
  // Returns false so that a check can record its problem and leave in one statement; callers pass
  // the false straight up, so the first problem is the one kept.
  bool Fail(std::string field, std::string message) {
    error_.field = std::move(field);
    error_.message = std::move(message);
    return false;
  }

  bool Hex(const Json& v, const std::string& field, std::uint32_t max, std::size_t size,
           std::uint32_t& out);
  bool Unsigned(const Json& v, const std::string& field, std::uint32_t max, std::uint32_t& out);
  bool Bool(const Json& v, const std::string& field, bool& out);
  bool Code(const Json& v, const std::string& field, const ListRange& list, std::uint32_t& out);
  bool Text(const Json& v, const std::string& field, std::size_t limit, std::u16string& out);

  bool Descriptors(const Json& doc);
  bool Group(const Json& doc, std::string_view group, std::span<const RecordField> rows);
  bool Row(const Json& v, const RecordField& row, std::uint32_t& word);

  // May be left partly changed after a failure, which is why DecodeDocument hands in a copy.
  ChipConfiguration& r_;
  CodecError& error_;
};

// Needs the prefix and at least one digit. The value is bounded by `max` and not by the number of
// digits, so leading zeros are fine. With a `max` of 255, "0x1F" gives 1 * 16 + 15 = 31, while
// "0x100" fails at its last digit, where the value reaches 256.
bool Decoder::Hex(const Json& v, const std::string& field, std::uint32_t max, std::size_t size,
                  std::uint32_t& out) {
  const std::string example = HexText(0, size);
  if (!v.is_string())
    return Fail(field, "expected a text such as \"" + example + "\", not " + Found(v));
  const std::string& s = v.get_ref<const std::string&>();
  if (s.size() < 3 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X'))
    return Fail(field, "\"" + s + "\" is not a hexadecimal text such as \"" + example + "\"");
  std::uint64_t value = 0;
  for (std::size_t i = 2; i < s.size(); ++i) {
    const int d = HexDigitValue(s[i]);
    if (d < 0)
      return Fail(field, "\"" + s + "\" is not a hexadecimal text such as \"" + example + "\"");
    value = value * 16 + static_cast<unsigned>(d);
    // Tested after each digit, so the value stays at most max * 16 + 15 and a very long text
    // cannot overflow 64 bits.
    if (value > max)
      return Fail(field, "\"" + s + "\" is out of range (at most " + HexText(max, size) + ")");
  }
  out = static_cast<std::uint32_t>(value);
  return true;
}

// Judges a number by its value and not by its spelling; `out` is written only on success.
bool Decoder::Unsigned(const Json& v, const std::string& field, std::uint32_t max,
                       std::uint32_t& out) {
  if (v.is_number_float()) {
    // JSON has one kind of number: 1e2 is 100 and -0 is 0. A number too large for an integer
    // arrives here as well, and is out of range like any other.
    const double d = v.get<double>();
    if (!std::isfinite(d) || std::trunc(d) != d)
      return Fail(field, v.dump() + " is not a whole number");
    // A double holds every 32-bit integer exactly, so the comparison with `max` is exact and the
    // cast loses nothing.
    if (d >= 0 && d <= max) {
      out = static_cast<std::uint32_t>(d);
      return true;
    }
    return Fail(field, v.dump() + " is out of range (0 to " + std::to_string(max) + ")");
  }
  if (!v.is_number_integer()) return Fail(field, "expected a whole number, not " + Found(v));
  // -0 arrives as a signed integer 0.
  if (v.is_number_unsigned() || v.get<std::int64_t>() >= 0) {
    // An unsigned value is read as such, because a number of 2^63 or more would not fit the signed
    // type.
    const std::uint64_t u = v.is_number_unsigned()
                                ? v.get<std::uint64_t>()
                                : static_cast<std::uint64_t>(v.get<std::int64_t>());
    if (u <= max) {
      out = static_cast<std::uint32_t>(u);
      return true;
    }
  }
  // Reached by negative integers as well as by those above `max`.
  return Fail(field, v.dump() + " is out of range (0 to " + std::to_string(max) + ")");
}

bool Decoder::Bool(const Json& v, const std::string& field, bool& out) {
  if (!v.is_boolean()) return Fail(field, "expected true or false, not " + Found(v));
  out = v.get<bool>();
  return true;
}

// Takes either a text of the list, which stands for its index (the third text gives 2), or the
// code itself as a number. Numbers go up to 255 whatever the list's length, so a code without a
// text can still be given.
bool Decoder::Code(const Json& v, const std::string& field, const ListRange& list,
                   std::uint32_t& out) {
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    for (std::size_t i = 0; i < list.count; ++i) {
      if (s == ListText(list, i)) {
        out = static_cast<std::uint32_t>(i);
        return true;
      }
    }
    return Fail(field, "\"" + s + "\" is not one of " + ListChoices(list));
  }
  if (v.is_number_integer()) return Unsigned(v, field, 255, out);
  return Fail(field, "expected one of " + ListChoices(list) + ", not " + Found(v));
}

// `out` is overwritten before its checks, so its content counts only when this returns true. The
// limit is in UTF-16 units: a character outside the Basic Multilingual Plane uses two of them.
bool Decoder::Text(const Json& v, const std::string& field, std::size_t limit,
                   std::u16string& out) {
  if (!v.is_string()) return Fail(field, "expected a text, not " + Found(v));
  out = ToUtf16(v.get_ref<const std::string&>());
  if (std::find(out.begin(), out.end(), u'\0') != out.end())
    return Fail(field, "contains a NUL character, which a string descriptor cannot carry");
  if (out.empty() || out.size() > limit)
    return Fail(field, Format("has %d characters; it takes 1 to %d (UTF-16 units)",
                              static_cast<int>(out.size()), static_cast<int>(limit)));
  return true;
}

// The raw area and the three texts are two views of the same bytes, so they are handled together
// and may not be mixed. With neither in the document, the record's area stays as it is.
bool Decoder::Descriptors(const Json& doc) {
  const bool raw = doc.contains("StringDescriptors");
  const bool anyText = doc.contains("Manufacturer") || doc.contains("Product Description") ||
                       doc.contains("Serial Number");
  if (raw && anyText)
    return Fail("StringDescriptors",
                "give either StringDescriptors or the texts (Manufacturer, Product Description, "
                "Serial Number), not both");
  if (raw) {
    const Json& v = doc["StringDescriptors"];
    if (!v.is_string()) return Fail("StringDescriptors", "expected 256 hex digits");
    const std::string& s = v.get_ref<const std::string&>();
    if (s.size() != 2 * kStringDescriptorsSize)
      return Fail("StringDescriptors", Format("expected 256 hex digits, found %d characters",
                                              static_cast<int>(s.size())));
    // Two digits make one byte, the high half first: "4B" gives 4 * 16 + 11 = 75. Bytes before a
    // bad digit are already stored by then, but the failure discards the working copy.
    for (std::size_t i = 0; i < kStringDescriptorsSize; ++i) {
      const int hi = HexDigitValue(s[2 * i]), lo = HexDigitValue(s[2 * i + 1]);
      if (hi < 0 || lo < 0) return Fail("StringDescriptors", "expected 256 hex digits");
      r_.StringDescriptors[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return true;
  }
  if (!anyText) return true;

  // The texts the file leaves out come from the base record.
  DescriptorTexts texts = ReadStringDescriptors(r_);
  // Cut at the first zero so that whatever follows it in the base record is not carried into the
  // rebuilt area.
  texts.manufacturer = std::u16string(TextUpToFirstZero(texts.manufacturer));
  texts.description = std::u16string(TextUpToFirstZero(texts.description));
  texts.serialNumber = std::u16string(TextUpToFirstZero(texts.serialNumber));
  for (const RecordField& row : RecordFields()) {
    if (row.kind != FieldKind::Text) continue;
    const std::string key(row.key);
    if (doc.contains(key) && !Text(doc[key], key, row.max, texts.*TextOf(row.key))) return false;
  }
  // The texts from the file have passed their own limits by now, so the message points to those
  // kept from the base.
  if (!BuildStringDescriptors(r_, texts.manufacturer, texts.description, texts.serialNumber))
    return Fail("StringDescriptors",
                "the base record's texts do not fit their limits; give all three texts");
  return true;
}

// "bits 6 and 5 are Self-powered and Remote wakeup", or "bits 0 to 9 have names of their own".
std::string NamedBitsText(std::span<const RecordField> rows) {
  std::vector<const RecordField*> named;
  for (const RecordField& row : rows) {
    if (row.kind != FieldKind::OtherBits) named.push_back(&row);
  }
  // A range is written high bit first: shift 4 and width 3 give "6-4", and a single bit gives just
  // its number.
  const auto bitsText = [](const BitRange& b) {
    return b.width == 1 ? Format("%u", b.shift) : Format("%u-%u", b.shift + b.width - 1, b.shift);
  };
  if (named.size() == 2) {
    return "bits " + bitsText(named[0]->bits) + " and " + bitsText(named[1]->bits) + " are " +
           std::string(named[0]->Entry()) + " and " + std::string(named[1]->Entry());
  }
  // Start values chosen so that the first row can only lower one and raise the other. The result
  // spans the lowest to the highest named bit, without mention of gaps between them.
  unsigned low = 31, high = 0;
  for (const RecordField* row : named) {
    low = std::min(low, row->bits.shift);
    high = std::max(high, row->bits.shift + row->bits.width - 1);
  }
  return Format("bits %u to %u have names of their own", low, high);
}

// Converts one value as the row's kind demands and places it in `word`, leaving the storing to
// Group. On failure `word` is unchanged.
bool Decoder::Row(const Json& v, const RecordField& row, std::uint32_t& word) {
  const std::string name(row.key);
  std::uint32_t value = 0;
  switch (row.kind) {
    case FieldKind::Hex:
      if (!Hex(v, name, row.max, row.size, value)) return false;
      break;
    case FieldKind::Number:
      if (!Unsigned(v, name, row.max, value)) return false;
      break;
    case FieldKind::Code:
      if (!Code(v, name, row.list, value)) return false;
      break;
    case FieldKind::Flag: {
      bool on = false;
      if (!Bool(v, name, on)) return false;
      value = on ? 1u : 0u;
      break;
    }
    case FieldKind::ChannelFlags: {
      if (!v.is_array() || v.size() != row.bits.width)
        return Fail(name, "expected four booleans, one per channel (CH1 to CH4)");
      // The array order is the bit order: [true, false, true, false] gives 1 + 4 = 5.
      for (unsigned i = 0; i < row.bits.width; ++i) {
        bool on = false;
        if (!Bool(v[i], name + "[" + std::to_string(i) + "]", on)) return false;
        if (on) value |= 1u << i;
      }
      break;
    }
    case FieldKind::Choice:
      // Only a text will do here; without this test Code would accept a number as well.
      if (!v.is_string())
        return Fail(name, "expected one of " + ListChoices(row.list) + ", not " + Found(v));
      if (!Code(v, name, row.list, value)) return false;
      break;
    case FieldKind::OtherBits: {
      if (!Hex(v, name, row.max, row.size, value)) return false;
      // Bits with rows of their own must be set through those rows, or one document could give the
      // same bit two values.
      const std::uint32_t named = NamedBits(row.offset);
      if ((value & named) != 0) {
        const auto rows = RecordFields();
        std::vector<RecordField> group;
        for (const RecordField& r : rows) {
          if (r.Group() == row.Group()) group.push_back(r);
        }
        return Fail(name, NamedBitsText(group));
      }
      // Replaces the unnamed bits and keeps the named ones, so the order of the rows does not
      // matter. With 0x60 named, a word of 0x65 and a value of 0x80 give 0x60 | 0x80 = 0xE0. It
      // returns here because the value is already in place and needs no shift by Put.
      word = (word & named) | value;
      return true;
    }
    // Nothing to place in a word: Document sends these kinds to Descriptors instead.
    case FieldKind::Text:
    case FieldKind::Area:
      return true;
  }
  word = row.bits.Put(word, value);
  return true;
}

// The rows of one group share a single word, which is read once, changed row by row and stored
// once at the end. A group missing from the document leaves the record alone.
bool Decoder::Group(const Json& doc, std::string_view group, std::span<const RecordField> rows) {
  const std::string key(group);
  if (!doc.contains(key)) return true;
  const Json& v = doc[key];
  // Rows locate their field within the serialized form, hence the round trip through bytes. The
  // word starts with the record's present value, so entries the document omits keep theirs.
  ChipConfigurationBytes bytes = Serialize(r_);
  std::uint32_t word = FieldWord(bytes, rows.front());
  // A row without an entry name means the group is a plain value and not an object.
  if (rows.front().Entry().empty()) {
    if (!Row(v, rows.front(), word)) return false;
  } else {
    if (!v.is_object()) return Fail(key, "expected an object, not " + Found(v));
    // Names are checked first because the loop over the rows below looks up known names only and
    // would silently pass over a misspelled one.
    for (const auto& item : v.items()) {
      // A named copy: clang 14 lets no lambda capture a structured binding.
      const std::string sub = item.key();
      if (std::none_of(rows.begin(), rows.end(),
                       [&](const RecordField& r) { return r.Entry() == sub; }))
        return Fail(key + "." + sub, "unknown key");
    }
    // Entries are applied in table order, whatever their order in the document.
    for (const RecordField& row : rows) {
      const std::string sub(row.Entry());
      if (v.contains(sub) && !Row(v[sub], row, word)) return false;
    }
  }
  SetFieldWord(bytes, rows.front(), word);
  r_ = Deserialize(bytes);
  return true;
}

// Checks the top-level keys, then the format tag and version, and only then changes the record. An
// unknown key is therefore reported even before a missing format.
bool Decoder::Document(const Json& doc) {
  if (!doc.is_object()) return Fail("", "a configuration file is a JSON object, not " + Found(doc));
  const auto rows = RecordFields();
  for (const auto& item : doc.items()) {
    const std::string key = item.key();
    if (key == "format" || key == "version") continue;
    if (std::none_of(rows.begin(), rows.end(),
                     [&](const RecordField& r) { return r.Group() == key; }))
      return Fail(key, "unknown key");
  }
  if (!doc.contains("format"))
    return Fail("format", "missing: a configuration file begins with \"format\": \"" +
                              std::string(kFormatTag) + "\"");
  if (doc["format"] != kFormatTag)
    return Fail("format", doc["format"].dump() + " is not \"" + std::string(kFormatTag) + "\"");
  if (!doc.contains("version")) return Fail("version", "missing");
  // The type is tested as well because the library compares numbers by value, and a floating-point
  // number equal to the version would pass.
  if (!doc["version"].is_number_integer() || doc["version"] != kFormatVersion)
    return Fail("version", doc["version"].dump() + " is not a version this program reads (" +
                               std::to_string(kFormatVersion) + ")");

  // Group by group in table order: the rows of one group stand together.
  for (std::size_t i = 0; i < rows.size();) {
    // One past the last row of the group that starts at `i`.
    std::size_t end = i + 1;
    while (end < rows.size() && rows[end].Group() == rows[i].Group()) ++end;
    if (rows[i].kind == FieldKind::Text || rows[i].kind == FieldKind::Area) {
      // Descriptors deals with the area and all the texts in one go, so it is tied to a single
      // row's key. That row must open its group in the table, or the descriptors in a document
      // would go unread.
      if (rows[i].key == "Manufacturer" && !Descriptors(doc)) return false;
    } else if (!Group(doc, rows[i].Group(), rows.subspan(i, end - i))) {
      return false;
    }
    i = end;
  }
  return true;
}

}  // namespace

namespace detail {

// Walks the bytes once, keeping a frame for each open object or array. Strings are stepped over
// whole, so brackets and commas inside them do not count.
bool CheckStructure(std::string_view text, CodecError& error) {
  struct Frame {
    bool object;
    // Set by the opening brace and by each comma of the object, which tells a key from a string
    // value.
    bool expectKey;
    std::set<std::string> keys;
  };
  std::vector<Frame> stack;
  std::size_t i = 0;
  const auto failAt = [&](std::size_t offset, std::string message) {
    error = CodecError{};
    error.message = std::move(message);
    detail::LineAndColumn(text, offset, error.line, error.column);
    return false;
  };
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      // A backslash takes the next byte along with it, so an escaped quote does not end the
      // string.
      const std::size_t start = i++;
      while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      if (i >= text.size()) return true;  // unterminated: the parser says so
      ++i;
      if (stack.empty() || !stack.back().object || !stack.back().expectKey) continue;
      stack.back().expectKey = false;
      const Json key = Json::parse(text.substr(start, i - start), nullptr, false);
      if (!key.is_string()) return true;
      if (!stack.back().keys.insert(key.get<std::string>()).second)
        return failAt(start, "duplicate key " + key.dump() + ": each key may appear once");
      continue;
    }
    if (c == '{' || c == '[') {
      // Tested before the push, so a depth of exactly kMaxJsonNesting is accepted and one more is
      // refused.
      if (stack.size() >= kMaxJsonNesting)
        return failAt(i, Format("nested deeper than %d levels; a configuration file needs 3",
                                static_cast<int>(kMaxJsonNesting)));
      stack.push_back(Frame{c == '{', c == '{', {}});
    } else if (c == '}' || c == ']') {
      if (stack.empty()) return true;
      // The closing bracket is not matched against the kind of the frame; a mismatch is left to
      // the parser.
      stack.pop_back();
    } else if (c == ',' && !stack.empty() && stack.back().object) {
      stack.back().expectKey = true;
    }
    ++i;
  }
  return true;
}

// Decodes onto a copy and assigns it only after success. Groups are applied one at a time, so a
// failure in a later one would otherwise leave the caller with a half-changed record.
bool DecodeDocument(const Json& doc, ChipConfiguration& record, CodecError& error) {
  ChipConfiguration changed = record;
  Decoder decoder(changed, error);
  if (!decoder.Document(doc)) return false;
  record = changed;
  return true;
}

}  // namespace detail

}  // namespace kl80x::cli
