// SPDX-License-Identifier: MIT
// Field overrides (`--set FIELD=VALUE`): the value text is read as the field's table row expects
// it and applied through the same decoder as a configuration file.
#include <algorithm>

#include "config_codec.h"
#include "kl80x/cli/config_json.h"

namespace kl80x::cli {
namespace {

using detail::Json;

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The value text as its field's JSON value; a text that does not fit stays a text, so that the
// decoder names the field and what it expected.
Json OverrideValue(const RecordField& row, const std::string& value) {
  switch (row.kind) {
    case FieldKind::Number:
    case FieldKind::Code:
      if (AllDigits(value) && value.size() <= 9) return std::stoul(value);
      return value;
    case FieldKind::Flag:
      if (value == "true" || value == "1" || value == "yes" || value == "on") return true;
      if (value == "false" || value == "0" || value == "no" || value == "off") return false;
      return value;
    case FieldKind::ChannelFlags: {
      CodecError bounds;
      if (!detail::CheckStructure(value, bounds)) return value;
      Json parsed = Json::parse(value, nullptr, false);
      if (!parsed.is_discarded()) return parsed;
      return value;
    }
    case FieldKind::Hex:
    case FieldKind::Text:
    case FieldKind::Area:
    case FieldKind::Choice:
    case FieldKind::OtherBits:
      break;
  }
  return value;
}

}  // namespace

tl::expected<Override, CodecError> ParseOverride(std::string_view assignment) {
  const std::size_t eq = assignment.find('=');
  if (eq == std::string_view::npos || eq == 0)
    return tl::unexpected(CodecError{std::string(assignment), "expected FIELD=VALUE"});
  Override o{std::string(assignment.substr(0, eq)), std::string(assignment.substr(eq + 1))};
  if (FindRecordField(o.field) == nullptr)
    return tl::unexpected(CodecError{o.field, "unknown field"});
  return o;
}

CodecResult ApplyOverrides(const ChipConfiguration& base, const std::vector<Override>& overrides) {
  ChipConfiguration record = base;
  for (const Override& o : overrides) {
    const RecordField* row = FindRecordField(o.field);
    if (row == nullptr) return tl::unexpected(CodecError{o.field, "unknown field"});
    Json doc;
    doc["format"] = kFormatTag;
    doc["version"] = kFormatVersion;
    const Json value = OverrideValue(*row, o.value);
    if (row->Entry().empty()) {
      doc[std::string(row->key)] = value;
    } else {
      doc[std::string(row->Group())][std::string(row->Entry())] = value;
    }
    CodecError error;
    if (!detail::DecodeDocument(doc, record, error)) return tl::unexpected(std::move(error));
  }
  return record;
}

}  // namespace kl80x::cli
