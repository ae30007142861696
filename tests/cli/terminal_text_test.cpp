// SPDX-License-Identifier: MIT
#include "kl80x/cli/terminal_text.h"

#include <gtest/gtest.h>

namespace kl80x::cli {
namespace {

TEST(EscapeControls, TerminalControlsAreShownNotObeyed) {
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      // An OSC 52 clipboard write, ended by BEL, as a descriptor text could carry it.
      {"A\x1B]52;c;aGk=\x07Z", "A\\x1B]52;c;aGk=\\x07Z"},
      {"cr\rover", "cr\\x0Dover"},
      {"del\x7F", "del\\x7F"},
      {"csi \xC2\x9B"
       "31m",
       "csi \\u009B31m"},  // C1 control in UTF-8
      {"\n\tManufacturer : caf\xC3\xA9 \xC2\xA0", "\n\tManufacturer : caf\xC3\xA9 \xC2\xA0"},
      {"cut \xC2", "cut \xC2"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControls(c.text), c.shown) << c.text;
}

}  // namespace
}  // namespace kl80x::cli
