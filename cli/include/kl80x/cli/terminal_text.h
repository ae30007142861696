// SPDX-License-Identifier: MIT
// Text from a file or a chip made safe to print on a terminal: an escape sequence hidden in a
// descriptor text (a clipboard write, a title change, a cursor move) is shown, not obeyed.
#pragma once

#include <string>
#include <string_view>

namespace kl80x::cli {

// Control characters other than tab and line feed, DEL and the C1 controls (U+0080 to U+009F,
// in UTF-8) as "\xHH" and "\u00HH"; everything else unchanged.
std::string EscapeControls(std::string_view text);

// EscapeControls when standard output is a terminal, else the text unchanged, so that a file or a
// pipe gets the bytes as they are.
std::string ForTerminal(std::string_view text);

}  // namespace kl80x::cli
