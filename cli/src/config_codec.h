// SPDX-License-Identifier: MIT
// What the configuration file's parts share inside the command line: the JSON document type, the
// record as a document and a document onto a record, both driven by the record's field table.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "kl80x/cli/config_json.h"
#include "kl80x/config/record_fields.h"

namespace kl80x::cli::detail {

using Json = nlohmann::ordered_json;

// "0x" and two upper-case digits per byte of a field of `size` bytes.
std::string HexText(std::uint32_t value, std::size_t size);
int HexDigitValue(char c);
// The string-descriptor area as 256 upper-case hex digits.
std::string AreaHex(const ChipConfiguration& record);

// The text at position `index` of a list, and the list's texts quoted and comma-separated.
std::string ListText(const ListRange& list, std::size_t index);
std::string ListChoices(const ListRange& list);
// The member of DescriptorTexts that a Text row (by its key) stands for.
std::u16string DescriptorTexts::*TextOf(std::string_view key);

// The whole record as a document, in the table's order.
Json ToJson(const ChipConfiguration& record);

// Reads a parsed document onto `record` (fields the document leaves out keep their values);
// false and `error` at the first problem.
bool DecodeDocument(const Json& doc, ChipConfiguration& record, CodecError& error);

// The parse's bounds, checked before a document is built: nesting at most kMaxJsonNesting deep,
// and no key twice in one object (the parser would let the last one win). A text that is not
// well-formed passes here and is left to the parser, which names its place.
bool CheckStructure(std::string_view text, CodecError& error);

// 1-based line and column of the byte at `offset` (0-based).
void LineAndColumn(std::string_view text, std::size_t offset, int& line, int& column);

}  // namespace kl80x::cli::detail
