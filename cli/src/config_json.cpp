// The configuration file's JSON form: the record as a document and back, field by field as the
// record's field table describes them, and the parse with its bounds (duplicate keys, nesting).
#include "kl80x/cli/config_json.h"

#include <algorithm>
#include <set>
#include <vector>

#include "config_codec.h"
#include "kl80x/log/format.h"

namespace kl80x::cli {
namespace detail {

std::string HexText(std::uint32_t value, std::size_t size) {
  if (size <= 1) return Format("0x%02X", value);
  if (size <= 2) return Format("0x%04X", value);
  return Format("0x%08X", value);
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string AreaHex(const ChipConfiguration& record) {
  std::string s;
  for (std::uint8_t b : record.StringDescriptors) s += Format("%02X", static_cast<unsigned>(b));
  return s;
}

void LineAndColumn(std::string_view text, std::size_t offset, int& line, int& column) {
  offset = std::min(offset, text.size());
  line = 1;
  std::size_t lineStart = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      lineStart = i + 1;
    }
  }
  column = static_cast<int>(offset - lineStart) + 1;
}

}  // namespace detail

namespace {

using detail::HexDigitValue;
using detail::HexText;
using detail::Json;

std::string ListText(const ListRange& list, std::size_t index) {
  return ToUtf8(g_comboItemTexts[list.first + index]);
}

std::string ListChoices(const ListRange& list) {
  std::string s;
  for (std::size_t i = 0; i < list.count; ++i) {
    if (i != 0) s += ", ";
    s += "\"" + ListText(list, i) + "\"";
  }
  return s;
}

// ---- the string descriptors -------------------------------------------------------------------

bool IsWellFormedUtf16(std::u16string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

bool TextFits(std::u16string_view text, std::size_t limit) {
  return !text.empty() && text.size() <= limit &&
         std::find(text.begin(), text.end(), u'\0') == text.end() && IsWellFormedUtf16(text);
}

// True when the three texts, rebuilt, give back the whole area byte for byte: then the file
// carries the texts alone.
bool TextsCarryArea(const ChipConfiguration& record, DescriptorTexts& texts) {
  texts = ReadStringDescriptors(record);
  if (!TextFits(texts.manufacturer, kManufacturerMaxUnits) ||
      !TextFits(texts.description, kDescriptionMaxUnits) ||
      !TextFits(texts.serialNumber, kSerialNumberMaxUnits))
    return false;
  ChipConfiguration rebuilt;
  if (!BuildStringDescriptors(rebuilt, texts.manufacturer, texts.description, texts.serialNumber))
    return false;
  return rebuilt.StringDescriptors == record.StringDescriptors;
}

std::u16string DescriptorTexts::*TextOf(std::string_view key) {
  if (key == "Manufacturer") return &DescriptorTexts::manufacturer;
  if (key == "Product Description") return &DescriptorTexts::description;
  return &DescriptorTexts::serialNumber;
}

// ---- encoding ---------------------------------------------------------------------------------

Json RowJson(const RecordField& row, std::uint32_t word) {
  const std::uint32_t value = row.bits.Get(word);
  switch (row.kind) {
    case FieldKind::Hex:
      return HexText(value, row.size);
    case FieldKind::Number:
      return value;
    case FieldKind::Code:
      // A code the list lacks stays a number, so that it round-trips.
      if (value < row.list.count) return ListText(row.list, value);
      return value;
    case FieldKind::Flag:
      return value != 0;
    case FieldKind::ChannelFlags: {
      Json a = Json::array();
      for (unsigned i = 0; i < row.bits.width; ++i) a.push_back(((value >> i) & 1u) != 0);
      return a;
    }
    case FieldKind::Choice:
      return ListText(row.list, value);
    case FieldKind::OtherBits:
      return HexText(word & ~NamedBits(row.offset), row.size);
    case FieldKind::Text:
    case FieldKind::Area:
      break;
  }
  return nullptr;
}

}  // namespace

namespace detail {

Json ToJson(const ChipConfiguration& r) {
  Json j;
  j["format"] = kFormatTag;
  j["version"] = kFormatVersion;
  const ChipConfigurationBytes bytes = Serialize(r);
  DescriptorTexts texts;
  const bool textsCarryArea = TextsCarryArea(r, texts);
  for (const RecordField& row : RecordFields()) {
    const std::string group(row.Group());
    if (row.kind == FieldKind::Text) {
      if (textsCarryArea) j[group] = ToUtf8(texts.*TextOf(row.key));
    } else if (row.kind == FieldKind::Area) {
      if (!textsCarryArea) j[group] = AreaHex(r);
    } else if (row.Entry().empty()) {
      j[group] = RowJson(row, FieldWord(bytes, row));
    } else {
      j[group][std::string(row.Entry())] = RowJson(row, FieldWord(bytes, row));
    }
  }
  return j;
}

}  // namespace detail

namespace {

// ---- decoding ---------------------------------------------------------------------------------

// Reads one document onto a record; the first problem ends it.
class Decoder {
 public:
  Decoder(ChipConfiguration& record, CodecError& error) : r_(record), error_(error) {}

  bool Document(const Json& doc);

 private:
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

  ChipConfiguration& r_;
  CodecError& error_;
};

bool Decoder::Hex(const Json& v, const std::string& field, std::uint32_t max, std::size_t size,
                  std::uint32_t& out) {
  const std::string example = HexText(0, size);
  if (!v.is_string())
    return Fail(field, "expected a text such as \"" + example + "\", found " + v.type_name());
  const std::string& s = v.get_ref<const std::string&>();
  if (s.size() < 3 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X'))
    return Fail(field, "\"" + s + "\" is not a hexadecimal text such as \"" + example + "\"");
  std::uint64_t value = 0;
  for (std::size_t i = 2; i < s.size(); ++i) {
    const int d = HexDigitValue(s[i]);
    if (d < 0)
      return Fail(field, "\"" + s + "\" is not a hexadecimal text such as \"" + example + "\"");
    value = value * 16 + static_cast<unsigned>(d);
    if (value > max)
      return Fail(field, "\"" + s + "\" is out of range (at most " + HexText(max, size) + ")");
  }
  out = static_cast<std::uint32_t>(value);
  return true;
}

bool Decoder::Unsigned(const Json& v, const std::string& field, std::uint32_t max,
                       std::uint32_t& out) {
  if (!v.is_number_integer())
    return Fail(field, std::string("expected a whole number, found ") + v.type_name());
  if (v.is_number_unsigned()) {
    const std::uint64_t u = v.get<std::uint64_t>();
    if (u <= max) {
      out = static_cast<std::uint32_t>(u);
      return true;
    }
  }
  return Fail(field, v.dump() + " is out of range (0 to " + std::to_string(max) + ")");
}

bool Decoder::Bool(const Json& v, const std::string& field, bool& out) {
  if (!v.is_boolean())
    return Fail(field, std::string("expected true or false, found ") + v.type_name());
  out = v.get<bool>();
  return true;
}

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
  return Fail(field, "expected one of " + ListChoices(list) + ", found " + v.type_name());
}

bool Decoder::Text(const Json& v, const std::string& field, std::size_t limit,
                   std::u16string& out) {
  if (!v.is_string()) return Fail(field, std::string("expected a text, found ") + v.type_name());
  out = ToUtf16(v.get_ref<const std::string&>());
  if (std::find(out.begin(), out.end(), u'\0') != out.end())
    return Fail(field, "contains a NUL character, which a string descriptor cannot carry");
  if (out.empty() || out.size() > limit)
    return Fail(field, Format("has %d characters; it takes 1 to %d (UTF-16 units)",
                              static_cast<int>(out.size()), static_cast<int>(limit)));
  return true;
}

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
  texts.manufacturer = std::u16string(TextUpToFirstZero(texts.manufacturer));
  texts.description = std::u16string(TextUpToFirstZero(texts.description));
  texts.serialNumber = std::u16string(TextUpToFirstZero(texts.serialNumber));
  for (const RecordField& row : RecordFields()) {
    if (row.kind != FieldKind::Text) continue;
    const std::string key(row.key);
    if (doc.contains(key) && !Text(doc[key], key, row.max, texts.*TextOf(row.key))) return false;
  }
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
  const auto bitsText = [](const BitRange& b) {
    return b.width == 1 ? Format("%u", b.shift) : Format("%u-%u", b.shift + b.width - 1, b.shift);
  };
  if (named.size() == 2) {
    return "bits " + bitsText(named[0]->bits) + " and " + bitsText(named[1]->bits) + " are " +
           std::string(named[0]->Entry()) + " and " + std::string(named[1]->Entry());
  }
  unsigned low = 31, high = 0;
  for (const RecordField* row : named) {
    low = std::min(low, row->bits.shift);
    high = std::max(high, row->bits.shift + row->bits.width - 1);
  }
  return Format("bits %u to %u have names of their own", low, high);
}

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
      for (unsigned i = 0; i < row.bits.width; ++i) {
        bool on = false;
        if (!Bool(v[i], name + "[" + std::to_string(i) + "]", on)) return false;
        if (on) value |= 1u << i;
      }
      break;
    }
    case FieldKind::Choice:
      if (!v.is_string())
        return Fail(name, "expected one of " + ListChoices(row.list) + ", found " + v.type_name());
      if (!Code(v, name, row.list, value)) return false;
      break;
    case FieldKind::OtherBits: {
      if (!Hex(v, name, row.max, row.size, value)) return false;
      const std::uint32_t named = NamedBits(row.offset);
      if ((value & named) != 0) {
        const auto rows = RecordFields();
        std::vector<RecordField> group;
        for (const RecordField& r : rows) {
          if (r.Group() == row.Group()) group.push_back(r);
        }
        return Fail(name, NamedBitsText(group));
      }
      word = (word & named) | value;
      return true;
    }
    case FieldKind::Text:
    case FieldKind::Area:
      return true;
  }
  word = row.bits.Put(word, value);
  return true;
}

bool Decoder::Group(const Json& doc, std::string_view group, std::span<const RecordField> rows) {
  const std::string key(group);
  if (!doc.contains(key)) return true;
  const Json& v = doc[key];
  ChipConfigurationBytes bytes = Serialize(r_);
  std::uint32_t word = FieldWord(bytes, rows.front());
  if (rows.front().Entry().empty()) {
    if (!Row(v, rows.front(), word)) return false;
  } else {
    if (!v.is_object()) return Fail(key, std::string("expected an object, found ") + v.type_name());
    for (const auto& [sub, value] : v.items()) {
      if (std::none_of(rows.begin(), rows.end(),
                       [&](const RecordField& r) { return r.Entry() == sub; }))
        return Fail(key + "." + sub, "unknown key");
    }
    for (const RecordField& row : rows) {
      const std::string sub(row.Entry());
      if (v.contains(sub) && !Row(v[sub], row, word)) return false;
    }
  }
  SetFieldWord(bytes, rows.front(), word);
  r_ = Deserialize(bytes);
  return true;
}

bool Decoder::Document(const Json& doc) {
  if (!doc.is_object())
    return Fail("", std::string("a configuration file is a JSON object, found ") + doc.type_name());
  const auto rows = RecordFields();
  for (const auto& [key, value] : doc.items()) {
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
  if (!doc["version"].is_number_integer() || doc["version"] != kFormatVersion)
    return Fail("version", doc["version"].dump() + " is not a version this program reads (" +
                               std::to_string(kFormatVersion) + ")");

  // Group by group in table order: the rows of one group stand together.
  for (std::size_t i = 0; i < rows.size();) {
    std::size_t end = i + 1;
    while (end < rows.size() && rows[end].Group() == rows[i].Group()) ++end;
    if (rows[i].kind == FieldKind::Text || rows[i].kind == FieldKind::Area) {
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

bool CheckStructure(std::string_view text, CodecError& error) {
  struct Frame {
    bool object;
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
      if (stack.size() >= kMaxJsonNesting)
        return failAt(i, Format("nested deeper than %d levels; a configuration file needs 3",
                                static_cast<int>(kMaxJsonNesting)));
      stack.push_back(Frame{c == '{', c == '{', {}});
    } else if (c == '}' || c == ']') {
      if (stack.empty()) return true;
      stack.pop_back();
    } else if (c == ',' && !stack.empty() && stack.back().object) {
      stack.back().expectKey = true;
    }
    ++i;
  }
  return true;
}

bool DecodeDocument(const Json& doc, ChipConfiguration& record, CodecError& error) {
  ChipConfiguration changed = record;
  Decoder decoder(changed, error);
  if (!decoder.Document(doc)) return false;
  record = changed;
  return true;
}

}  // namespace detail

std::string CodecError::Text() const {
  if (field.empty() && line > 0) return Format("line %d, column %d: %s", line, column, message);
  if (field.empty()) return message;
  return field + ": " + message;
}

std::string EncodeJson(const ChipConfiguration& record) {
  return detail::ToJson(record).dump(2) + "\n";
}

std::optional<ChipConfiguration> DecodeJson(std::string_view text, const ChipConfiguration& base,
                                            CodecError& error) {
  error = CodecError{};
  if (!detail::CheckStructure(text, error)) return std::nullopt;
  Json doc;
  try {
    doc = Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    // e.byte counts from 1 and names the byte where the parser stopped.
    detail::LineAndColumn(text, e.byte > 0 ? e.byte - 1 : 0, error.line, error.column);
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..."
    const std::size_t colon = what.find(": ");
    error.message = colon == std::string::npos ? what : what.substr(colon + 2);
    return std::nullopt;
  } catch (const Json::out_of_range& e) {
    // A number too large for any type ("1e999"): refused like a syntax error, at the number.
    // "[json.exception.out_of_range.406] number overflow parsing '1e999'"
    std::string what = e.what();
    const std::size_t bracket = what.find("] ");
    error.message = bracket == std::string::npos ? what : what.substr(bracket + 2);
    const std::size_t open = what.find('\'');
    const std::size_t close = what.rfind('\'');
    const std::size_t at =
        open != std::string::npos && close > open
            ? text.find(std::string_view(what).substr(open + 1, close - open - 1))
            : std::string_view::npos;
    detail::LineAndColumn(text, at == std::string_view::npos ? 0 : at, error.line, error.column);
    return std::nullopt;
  }
  ChipConfiguration record = base;
  if (!detail::DecodeDocument(doc, record, error)) return std::nullopt;
  return record;
}

}  // namespace kl80x::cli
