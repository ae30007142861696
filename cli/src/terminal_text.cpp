// SPDX-License-Identifier: MIT
#include "kl80x/cli/terminal_text.h"

#include "kl80x/log/format.h"
#include "platform.h"

namespace kl80x::cli {

// Spells out control characters as visible escapes, byte by byte in EscapeControls, which
// ForTerminal applies only when standard output is a terminal, so redirected output keeps its
// bytes.
std::string EscapeControls(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        s += Format("\\u%04X", static_cast<unsigned>(next));
        ++i;
        continue;
      }
    }
    // Tab and newline stay, as they lay out the text; an escape byte becomes \x1B.
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) {
      s += Format("\\x%02X", static_cast<unsigned>(c));
    } else {
      s += text[i];
    }
  }
  return s;
}

std::string ForTerminal(std::string_view text) {
  if (!platform::StdoutIsTerminal()) return std::string(text);
  return EscapeControls(text);
}

}  // namespace kl80x::cli
