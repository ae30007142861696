// SPDX-License-Identifier: MIT
// The one loop of this layer that writes a whole buffer to a descriptor.
#pragma once

#include <string_view>

namespace kl80x::platform::detail {

// Writes all of `content` to `fd`, again after an interrupted call. False, with errno saying why
// (EIO for a write that took nothing), when a write fails; a part may then have been written.
bool WriteAll(int fd, std::string_view content);

}  // namespace kl80x::platform::detail
