// SPDX-License-Identifier: MIT
// The three forms of a configuration file (JSON, 304 hex digits, the 152 raw bytes) and how the
// form of a given file is decided: by the name or an explicit choice where there is one, else
// by the content, never by the size alone.
#include <algorithm>

#include "config_codec.h"
#include "kl80x/cli/config_json.h"
#include "kl80x/config/record_hex.h"
#include "kl80x/log/format.h"

namespace kl80x::cli {
namespace {

bool EndsWith(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), s.end() - static_cast<long>(suffix.size()),
                    [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? b + 32 : b); });
}

// JSON text holds no control character but blanks and line ends, not even inside its strings;
// a raw record nearly always does (the high bytes of ASCII text units are 0).
bool HasRawBytes(std::string_view content) {
  return std::any_of(content.begin(), content.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 && u != '\t' && u != '\n' && u != '\r';
  });
}

tl::unexpected<CodecError> Refused(std::string message) {
  CodecError error;
  error.message = std::move(message);
  return tl::unexpected(std::move(error));
}

}  // namespace

std::string EncodeHex(const ChipConfiguration& record) {
  return RecordHex(Serialize(record), HexLayout::OneLine);
}

std::optional<FileFormat> FormatFromName(std::string_view path) {
  if (EndsWith(path, ".json")) return FileFormat::Json;
  if (EndsWith(path, ".hex")) return FileFormat::Hex;
  if (EndsWith(path, ".bin")) return FileFormat::Binary;
  return std::nullopt;
}

std::optional<FileFormat> ParseFileFormat(std::string_view name) {
  if (name == "json") return FileFormat::Json;
  if (name == "hex") return FileFormat::Hex;
  if (name == "bin" || name == "binary") return FileFormat::Binary;
  return std::nullopt;
}

CodecResult DecodeConfiguration(std::string_view content, const ChipConfiguration& base,
                                FileFormat* detected, std::optional<FileFormat> format) {
  const std::size_t start = content.find_first_not_of(" \t\r\n");
  const bool looksJson =
      start != std::string_view::npos && (content[start] == '{' || content[start] == '[');
  if (!format) {
    if (content.size() == kChipConfigurationSize && HasRawBytes(content)) {
      format = FileFormat::Binary;
    } else if (looksJson) {
      format = FileFormat::Json;
    } else if (ParseRecordHex(content)) {
      format = FileFormat::Hex;
    } else {
      if (detected != nullptr) *detected = FileFormat::Json;
      CodecError error;
      error.message = Format(
          "not a configuration: expected a JSON object, 304 hex digits or 152 bytes, found "
          "%d bytes",
          static_cast<int>(content.size()));
      if (start != std::string_view::npos)
        detail::LineAndColumn(content, start, error.line, error.column);
      return tl::unexpected(std::move(error));
    }
  }
  if (detected != nullptr) *detected = *format;
  switch (*format) {
    case FileFormat::Json:
      return DecodeJson(content, base);
    case FileFormat::Hex:
      if (const auto bytes = ParseRecordHex(content)) return Deserialize(*bytes);
      return Refused("not a hex record: expected 304 hex digits (blanks and line ends between)");
    case FileFormat::Binary:
      if (content.size() == kChipConfigurationSize) {
        ChipConfigurationBytes bytes{};
        std::copy(content.begin(), content.end(), bytes.begin());
        return Deserialize(bytes);
      }
      return Refused(Format("not a raw record: expected exactly 152 bytes, found %d",
                            static_cast<int>(content.size())));
  }
  return Refused("not a configuration");
}

}  // namespace kl80x::cli
