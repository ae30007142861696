// SPDX-License-Identifier: MIT
// The configuration file: a JSON document with a format tag and version, field names as the
// report names them, list fields as the drop-down texts, identifiers and unnamed bits as "0x..."
// texts, flag bits as named booleans, reserved bytes kept. Every record round-trips byte for byte.
// The raw forms (304 hex digits, or the 152 bytes) are read and written as well. Every value is
// read and written as the record's field table (config/record_fields.h) describes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "kl80x/config/chip_configuration.h"

namespace kl80x::cli {

inline constexpr std::string_view kFormatTag = "kl80x-configuration";
inline constexpr int kFormatVersion = 1;

// The deepest nesting a file may have; a configuration file needs 3 (the channel flags).
inline constexpr std::size_t kMaxJsonNesting = 16;

// Why a file or an override was refused. `field` is empty for a syntax error, which carries the
// line and column (from 1) instead.
struct CodecError {
  std::string field;
  std::string message;
  int line = 0;
  int column = 0;

  // "line L, column C: message" or "FIELD: message".
  std::string Text() const;
};

// A record read from a file or built by overrides, or why it was refused.
using CodecResult = tl::expected<ChipConfiguration, CodecError>;

// The whole record as a JSON document (two-space indent, UTF-8, a final line feed).
std::string EncodeJson(const ChipConfiguration& record);

// Reads a JSON document. Fields the document leaves out keep their values from `base`. A syntax
// error, a key given twice in one object and nesting deeper than kMaxJsonNesting carry the line
// and column; a refused value names its field.
CodecResult DecodeJson(std::string_view text, const ChipConfiguration& base);

// A FIELD=VALUE override as `--set` takes it: FIELD is a top-level key or KEY.SUBKEY
// ("Serial Number", "OptionalFeatureSupport.BatteryChargingEnabled"); VALUE is read the way the
// field expects (a text, a number, "true"/"false", a JSON array for the channel flags).
struct Override {
  std::string field;
  std::string value;
};
tl::expected<Override, CodecError> ParseOverride(std::string_view assignment);

// `record` with the overrides applied in order; the first refused one ends it.
CodecResult ApplyOverrides(const ChipConfiguration& record, const std::vector<Override>& overrides);

// The record as 304 upper-case hex digits and a final line feed.
std::string EncodeHex(const ChipConfiguration& record);

enum class FileFormat { Json, Hex, Binary };

// The form a file's name gives (".json", ".hex", ".bin", in either case), or nothing.
std::optional<FileFormat> FormatFromName(std::string_view path);
// A `--format` value ("json", "hex", "bin"), or nothing when it is none of them.
std::optional<FileFormat> ParseFileFormat(std::string_view name);

// Reads a configuration in the form `format` says; without one, the content decides: exactly
// 152 bytes holding a control character (which JSON text cannot hold) are the raw record, text
// beginning with "{" or "[" is JSON, else 304 hex digits; the size alone decides nothing. `base`
// fills what a JSON document leaves out. `detected` receives the form that was read.
CodecResult DecodeConfiguration(std::string_view content, const ChipConfiguration& base,
                                FileFormat* detected = nullptr,
                                std::optional<FileFormat> format = {});

// Field by field, in file order, as "name" and its JSON value text: the leaves of EncodeJson
// ("OptionalFeatureSupport.BatteryChargingEnabled"). The three texts are always listed;
// "StringDescriptors" (the raw area) only where the texts cannot carry the area.
std::vector<std::pair<std::string, std::string>> Fields(const ChipConfiguration& record);

struct FieldDifference {
  std::string field;
  std::string before;
  std::string after;
};
// The fields whose values differ. With `skipStatus` the status byte (FlashEEPROMDetection),
// which the chip fills in itself, is left out.
std::vector<FieldDifference> Differences(const ChipConfiguration& a, const ChipConfiguration& b,
                                         bool skipStatus);

}  // namespace kl80x::cli
