// SPDX-License-Identifier: MIT
// The record's 152 bytes as hexadecimal text, for files, the emulator's state and its control
// commands: one codec for every place that writes or reads a record as hex.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kl80x/config/chip_configuration.h"

namespace kl80x {

inline constexpr std::size_t kRecordHexDigits = 2 * kChipConfigurationSize;

enum class HexLayout {
  OneLine,  // 304 upper-case digits and a line feed
  Rows,     // 16 bytes a line, a blank between bytes, each line ended by a line feed
};

std::string RecordHex(const ChipConfigurationBytes& bytes, HexLayout layout);

// 304 hex digits (either case); blanks, tabs and line ends between digits are allowed. Nothing
// when the text is not exactly that.
std::optional<ChipConfigurationBytes> ParseRecordHex(std::string_view text);

}  // namespace kl80x
