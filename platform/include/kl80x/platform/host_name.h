// SPDX-License-Identifier: MIT
// The machine's name.
#pragma once

#include <string>

namespace kl80x::platform {

// The host's name (its DNS host name on Windows, in UTF-8); empty when the system gives none.
std::string HostName();

}  // namespace kl80x::platform
