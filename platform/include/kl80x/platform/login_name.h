// SPDX-License-Identifier: MIT
// The name of the user this process runs as.
#pragma once

#include <string>

namespace kl80x::platform {

// The user's login name: the name of the effective user in the user database (POSIX), or the
// account name (Windows, in UTF-8); empty when the system gives none.
std::string LoginName();

}  // namespace kl80x::platform
