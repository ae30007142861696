// SPDX-License-Identifier: MIT
// The command-line programmer's configuration files and overrides: whatever parses is
// validated, and must survive the codec: encoded, decoded and encoded again it gives the same
// text and the same record.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "kl80x/cli/config_json.h"
#include "kl80x/cli/report_text.h"
#include "kl80x/cli/terminal_text.h"
#include "kl80x/cli/validation.h"
#include "kl80x/config/record_hex.h"

namespace {

using namespace kl80x;

void RoundTrip(const ChipConfiguration& record) {
  const std::string json = cli::EncodeJson(record);
  // A zero base: the encoding must carry every field itself.
  ChipConfiguration zero;
  ZeroFill(zero);
  const auto back = cli::DecodeJson(json, zero);
  if (!back) fuzz::Fail(("an encoded record does not decode: " + back.error().Text()).c_str());
  if (Serialize(*back) != Serialize(record)) fuzz::Fail("JSON round trip changed the record");
  if (cli::EncodeJson(*back) != json) fuzz::Fail("JSON round trip changed the text");

  const auto hex = ParseRecordHex(cli::EncodeHex(record));
  if (!hex || *hex != Serialize(record)) fuzz::Fail("hex round trip changed the record");

  if (!cli::Differences(record, *back, false).empty()) fuzz::Fail("a record differs from itself");
  // What a terminal is shown of the record's texts holds no control but tab and line feed.
  const std::string shown = cli::EscapeControls(cli::ReportText(record, true));
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const auto c = static_cast<unsigned char>(shown[i]);
    const bool c1 = c == 0xC2 && i + 1 < shown.size() &&
                    static_cast<unsigned char>(shown[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(shown[i + 1]) <= 0x9F;
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F || c1)
      fuzz::Fail("a control character reaches the terminal");
  }
  (void)cli::Fields(record);
  (void)cli::ValidateForWrite(record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText({data, size});
  const ChipConfiguration base = DefaultConfiguration();
  cli::FileFormat format{};
  if (const auto record = cli::DecodeConfiguration(text, base, &format)) {
    RoundTrip(*record);
    (void)cli::Differences(*record, base, true);
  } else if (record.error().message.empty()) {
    fuzz::Fail("a refused file says nothing");
  }

  // Each line as a --set override, applied in order on the default record.
  std::vector<cli::Override> overrides;
  for (std::size_t start = 0; start < text.size() && overrides.size() < 8;) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    if (const auto o = cli::ParseOverride(text.substr(start, end - start))) overrides.push_back(*o);
    start = end + 1;
  }
  if (overrides.empty()) return 0;
  if (const auto changed = cli::ApplyOverrides(base, overrides)) RoundTrip(*changed);
  return 0;
}
