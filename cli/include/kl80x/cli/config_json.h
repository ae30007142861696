// The configuration file: a JSON document with a format tag and version, field names as the
// report names them, list fields as the drop-down texts, identifiers and unnamed bits as "0x..."
// texts, flag bits as named booleans, reserved bytes kept. Every record round-trips byte for byte.
// The raw forms (304 hex digits, or the 152 bytes) are read and written as well.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kl80x/config/chip_configuration.h"

namespace kl80x::cli {

inline constexpr std::string_view kFormatTag = "kl80x-configuration";
inline constexpr int kFormatVersion = 1;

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

// The whole record as a JSON document (two-space indent, UTF-8, a final line feed).
std::string EncodeJson(const ChipConfiguration& record);

// Reads a JSON document. Fields the document leaves out keep their values from `base`. On
// failure `error` says why and nothing is returned.
std::optional<ChipConfiguration> DecodeJson(std::string_view text, const ChipConfiguration& base,
                                            CodecError& error);

// A FIELD=VALUE override as `--set` takes it: FIELD is a top-level key or KEY.SUBKEY
// ("Serial Number", "OptionalFeatureSupport.BatteryChargingEnabled"); VALUE is read the way the
// field expects (a text, a number, "true"/"false", a JSON array for the channel flags).
struct Override {
  std::string field;
  std::string value;
};
std::optional<Override> ParseOverride(std::string_view assignment, CodecError& error);

// Applies overrides, in order, on top of `record`; false (and `error`) at the first refused one.
bool ApplyOverrides(ChipConfiguration& record, const std::vector<Override>& overrides,
                    CodecError& error);

// 304 hex digits (either case) for the 152 bytes; blanks and line ends between digits are
// allowed. Nothing when the text is not exactly that.
std::optional<ChipConfigurationBytes> ParseHex(std::string_view text);
std::string EncodeHex(const ChipConfiguration& record);  // upper case, a final line feed

enum class FileFormat { Json, Hex, Binary };

// Reads a configuration in any of the three forms: 304 hex digits, else exactly 152 bytes that
// are not a JSON document, else JSON. `base` fills what a JSON document leaves out.
std::optional<ChipConfiguration> DecodeConfiguration(std::string_view content,
                                                     const ChipConfiguration& base,
                                                     CodecError& error,
                                                     FileFormat* detected = nullptr);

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
