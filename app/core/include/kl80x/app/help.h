// SPDX-License-Identifier: MIT
// The field guide that Help prints into the output pane.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "kl80x/app/form.h"

namespace kl80x {

inline constexpr std::size_t kHelpTextCount = 55;

// The guide's texts in order, as UTF-8. The logger appends a line end to each.
extern const std::array<std::string_view, kHelpTextCount> kHelpTexts;

// Clears the output pane, then logs every text to the pane (and the log file). Stops as soon as
// there is no logger.
void PrintHelp(FormAccess& form);

}  // namespace kl80x
