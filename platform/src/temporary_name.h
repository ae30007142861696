// SPDX-License-Identifier: MIT
// The names of the replace's temporary files, the same on every platform.
#pragma once

#include <array>
#include <string>

#include "kl80x/platform/atomic_file.h"

namespace kl80x::platform::detail {

using SuffixBytes = std::array<unsigned char, kTemporarySuffixSize - 1>;
// ".XXXXXX" from six random bytes.
std::string TemporarySuffix(const SuffixBytes& random);
// How many random names the replace tries before it gives up, as mkstemp does.
inline constexpr int kTemporaryNameAttempts = 100;

}  // namespace kl80x::platform::detail
