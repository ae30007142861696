// SPDX-License-Identifier: MIT
// The page shell, its script and its style, built into the program: a line often has no
// internet, so nothing is fetched from elsewhere.
#pragma once

#include <string_view>

namespace kl80x::dashboard {

extern const std::string_view kIndexHtml;
extern const std::string_view kLoginPage;
extern const std::string_view kAppJs;
extern const std::string_view kStyleCss;

}  // namespace kl80x::dashboard
