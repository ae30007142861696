// SPDX-License-Identifier: MIT
// The configuration file's JSON form: the record as a document, field by field as the record's
// field table describes them, and the parse of a document (its decoding is config_decode.cpp).
#include "kl80x/cli/config_json.h"

#include <algorithm>
#include <vector>

#include "config_codec.h"
#include "kl80x/log/format.h"

namespace kl80x::cli {
namespace detail {

// The digits follow the field's size in bytes, so leading zeros show its width: 5 in two bytes
// gives "0x0005". Sizes of three and more take eight digits.
std::string HexText(std::uint32_t value, std::size_t size) {
  if (size <= 1) return Format("0x%02X", value);
  if (size <= 2) return Format("0x%04X", value);
  return Format("0x%08X", value);
}

// Returns -1 for a character that is no hex digit, so a caller must test the result before it
// shifts or adds it.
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

// The index counts within the list, whose texts start at list.first in the shared table. It is not
// checked here, so it must be below list.count.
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

// Any key but the first two gives the serial number, so only the key of a text row may be passed.
std::u16string DescriptorTexts::*TextOf(std::string_view key) {
  if (key == "Manufacturer") return &DescriptorTexts::manufacturer;
  if (key == "Product Description") return &DescriptorTexts::description;
  return &DescriptorTexts::serialNumber;
}

}  // namespace detail

namespace {

using detail::HexDigitValue;
using detail::HexText;
using detail::Json;
using detail::ListText;
using detail::TextOf;

// ---- the string descriptors -------------------------------------------------------------------

bool IsWellFormedUtf16(std::u16string_view text) {
  // A high surrogate needs a low one right after it, and the extra step skips that pair. A low one
  // met by the loop itself therefore has no partner: D83D DE00 passes, DE00 alone does not.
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

// The limit counts UTF-16 units, so a surrogate pair uses two of it. An unpaired surrogate is
// refused because UTF-8 has no form for it.
bool TextFits(std::u16string_view text, std::size_t limit) {
  return !text.empty() && text.size() <= limit &&
         std::find(text.begin(), text.end(), u'\0') == text.end() && IsWellFormedUtf16(text);
}

// True when the three texts, rebuilt, give back the whole area byte for byte: then the file
// carries the texts alone.
bool TextsCarryArea(const ChipConfiguration& record, DescriptorTexts& texts) {
  // The texts are filled in even when the answer is false; the caller may write them only when it
  // is true.
  texts = ReadStringDescriptors(record);
  if (!TextFits(texts.manufacturer, kManufacturerMaxUnits) ||
      !TextFits(texts.description, kDescriptionMaxUnits) ||
      !TextFits(texts.serialNumber, kSerialNumberMaxUnits))
    return false;
  ChipConfiguration rebuilt;
  if (!BuildStringDescriptors(rebuilt, texts.manufacturer, texts.description, texts.serialNumber))
    return false;
  // Bytes in the area that the texts do not show make this comparison fail, and the area is then
  // written as hex instead, so that they are not lost.
  return rebuilt.StringDescriptors == record.StringDescriptors;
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
      // The lowest bit comes first: width 4 with value 5 gives [true, false, true, false].
      for (unsigned i = 0; i < row.bits.width; ++i) a.push_back(((value >> i) & 1u) != 0);
      return a;
    }
    case FieldKind::Choice:
      // Unlike a code, the value has no fallback to a number, so the list must hold a text for
      // each value the row's bits can take.
      return ListText(row.list, value);
    case FieldKind::OtherBits:
      // Works on the whole word, not on the row's own bits: with 0x03 named at this offset, a word
      // of 0x13 leaves 0x10.
      return HexText(word & ~NamedBits(row.offset), row.size);
    case FieldKind::Text:
    case FieldKind::Area:
      break;
  }
  // ToJson handles text and area rows itself and does not pass them here.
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
  // Decided once before the loop, so that the document holds either the texts or the raw area, not
  // a mix of both.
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
      // The first entry of a group creates its object, and later rows of the same group add to it.
      j[group][std::string(row.Entry())] = RowJson(row, FieldWord(bytes, row));
    }
  }
  return j;
}

}  // namespace detail

// A named field takes precedence over a position, which is shown only when no field is set and the
// line is above 0.
std::string CodecError::Text() const {
  if (field.empty() && line > 0) return Format("line %d, column %d: %s", line, column, message);
  if (field.empty()) return message;
  return field + ": " + message;
}

std::string EncodeJson(const ChipConfiguration& record) {
  return detail::ToJson(record).dump(2) + "\n";
}

CodecResult DecodeJson(std::string_view text, const ChipConfiguration& base) {
  CodecError error;
  // Runs on the raw text before the parser sees it, so a refusal here leaves nothing parsed.
  if (!detail::CheckStructure(text, error)) return tl::unexpected(std::move(error));
  Json doc;
  try {
    doc = Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    // e.byte counts from 1 and names the byte where the parser stopped.
    detail::LineAndColumn(text, e.byte > 0 ? e.byte - 1 : 0, error.line, error.column);
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..."
    const std::size_t colon = what.find(": ");
    // Cuts at the first ": ", which drops the library's tag and its own position; the position is
    // already in line and column.
    error.message = colon == std::string::npos ? what : what.substr(colon + 2);
    return tl::unexpected(std::move(error));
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
    return tl::unexpected(std::move(error));
  }
  // Decoding works on a copy, so base stays unchanged and a failure returns the error without a
  // half-filled record.
  ChipConfiguration record = base;
  if (!detail::DecodeDocument(doc, record, error)) return tl::unexpected(std::move(error));
  return record;
}

}  // namespace kl80x::cli
