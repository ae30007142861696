// SPDX-License-Identifier: MIT
// The library's driver functions and the table that turns a function number into the driver's
// I/O-control code.
#pragma once

#include <array>
#include <cstdint>

#include "kl80x/port/driver_functions.h"

namespace kl80x::bridgelib {

inline constexpr std::uint32_t kFunctionCount = 169;
inline constexpr std::uint32_t kUnsupportedCode = 0xFFFFFFFF;

namespace fn = ::kl80x::port::fn;

using ControlCodeTable = std::array<std::uint32_t, kFunctionCount>;

// Function i as the library writes it in a request: 0x220000 + 4 i.
constexpr std::uint32_t RequestCode(std::uint32_t function) {
  return 0x220000 + 4 * function;
}

// The driver's code for each function number; kUnsupportedCode where the driver has none.
extern const ControlCodeTable g_controlCodeTable;

}  // namespace kl80x::bridgelib
