// SPDX-License-Identifier: MIT
// One description of the record's fields: every field and every named bit run, with its file key,
// the name the report gives the field, its place on the wire, its kind and its value set. The
// configuration file's encoder and decoder, field overrides, `show` and the field diff are all
// driven by this table, so a new field or bit is one row here plus the control that shows it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "kl80x/config/chip_configuration.h"

namespace kl80x {

enum class FieldKind {
  Hex,           // the whole field as a "0x..." text with two digits per byte
  Number,        // the whole field as a decimal number
  Code,          // a code byte as its list text; a code the list lacks as a number
  Text,          // one of the three descriptor texts
  Area,          // the whole string-descriptor area as hex digits
  Flag,          // one bit as true or false
  ChannelFlags,  // four bits, channels 1 to 4, as four booleans
  Choice,        // a bit run as its list text
  OtherBits,     // the bits of the field that no other row names, as a "0x..." text
};

// A run of g_comboItemTexts: a code or bit run's value n is the text at first + n.
struct ListRange {
  std::size_t first = 0;
  std::size_t count = 0;
};

inline constexpr ListRange kDriveStrengthList{kDriveStrengthFirst, kDriveStrengthCount};
inline constexpr ListRange kPinPairList{kPinPairFirst, kPinPairCount};
inline constexpr ListRange kChannelConfigList{kChannelConfigFirst, kChannelConfigCount};
inline constexpr ListRange kFifoModeList{kFifoModeFirst, kFifoModeCount};
inline constexpr ListRange kFifoClockList{kFifoClockFirst, kFifoClockCount};

struct RecordField {
  std::string_view key;    // file key; "Group.Entry" for a part of a field
  std::string_view label;  // the record field as the report names it
  std::size_t offset;      // on the wire
  std::size_t size;        // bytes of the field (the area's 128 for the texts)
  BitRange bits;           // the run inside the field (Flag, ChannelFlags, Choice)
  FieldKind kind;
  std::uint32_t max;  // largest value a file may give (Hex, Number, Code); unit limit for Text
  ListRange list;     // Code and Choice

  // The part of the key before its dot ("PowerAttributes"), or the whole key.
  constexpr std::string_view Group() const { return key.substr(0, key.find('.')); }
  // The part after the dot ("Self-powered"), or empty for a whole field.
  constexpr std::string_view Entry() const {
    const std::size_t dot = key.find('.');
    return dot == std::string_view::npos ? std::string_view{} : key.substr(dot + 1);
  }
};

// Every row, in file order.
std::span<const RecordField> RecordFields();

// The row of `key`, or null.
const RecordField* FindRecordField(std::string_view key);

// The field that `row` lies in, read from or written into the wire bytes (little-endian).
std::uint32_t FieldWord(const ChipConfigurationBytes& bytes, const RecordField& row);
void SetFieldWord(ChipConfigurationBytes& bytes, const RecordField& row, std::uint32_t word);

// The bits of the field at `offset` that rows of their own name (Flag, ChannelFlags, Choice).
std::uint32_t NamedBits(std::size_t offset);

}  // namespace kl80x
