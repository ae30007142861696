// SPDX-License-Identifier: MIT
// The bridge driver's I/O-control codes and the functions the emulated driver serves.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "kl80x/port/driver_functions.h"

namespace kl80x::emulator {

namespace fn = ::kl80x::port::fn;

inline constexpr std::uint32_t kLastFunction = 168;
inline constexpr std::uint32_t kUnsupportedCode = 0xFFFFFFFFu;

// The driver's code for function i (0..168): 0x222000 + 4i, the four direct-I/O exceptions, or
// kUnsupportedCode for the functions the driver has no code for.
std::uint32_t DriverCode(std::uint32_t function);

// The function a driver code stands for; nothing when no function has that code.
std::optional<std::uint32_t> FunctionOfCode(std::uint32_t code);

// A function given by name or number; nothing when it is neither.
std::optional<std::uint32_t> ParseFunction(std::string_view text);

}  // namespace kl80x::emulator
