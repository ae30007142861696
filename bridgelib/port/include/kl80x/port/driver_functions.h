// SPDX-License-Identifier: MIT
// The bridge driver's function numbers that the library uses, and the one formula for the
// driver's I/O-control code of a function. The library writes a request for function i as
// 0x220000 + 4 * i; its control-code table turns that into the driver's code.
#pragma once

#include <cstdint>
#include <optional>

namespace kl80x::port {

// A driver code: device type 0x22 in bits 16 and up, 0x800 + i in bits 2 to 13, the transfer
// type in bits 0 and 1 (0 buffered), any access.
inline constexpr std::uint32_t kDriverDeviceType = 0x22;
inline constexpr std::uint32_t kDriverFunctionBase = 0x800;

// The driver's buffered code for function i: 0x222000 + 4 * i.
constexpr std::uint32_t DriverCode(std::uint32_t function) {
  return (kDriverDeviceType << 16) | ((kDriverFunctionBase + function) << 2);
}

// The function number inside a driver code, whatever its transfer type; nothing when the code
// is not one of the driver's.
constexpr std::optional<std::uint32_t> FunctionOfDriverCode(std::uint32_t code) {
  if ((code >> 16) != kDriverDeviceType) return std::nullopt;
  const std::uint32_t function = (code >> 2) & 0xFFF;
  if (function < kDriverFunctionBase) return std::nullopt;
  return function - kDriverFunctionBase;
}

static_assert(DriverCode(128) == 0x222200);
static_assert(FunctionOfDriverCode(0x22220A) == 130);

}  // namespace kl80x::port

namespace kl80x::port::fn {
inline constexpr std::uint32_t Probe = 41;
inline constexpr std::uint32_t DeviceInformation = 102;
inline constexpr std::uint32_t DriverVersion = 111;
inline constexpr std::uint32_t ReadConfiguration = 128;
inline constexpr std::uint32_t WriteConfiguration = 129;
inline constexpr std::uint32_t DeviceDescriptor = 146;
inline constexpr std::uint32_t ControlRequest = 150;
inline constexpr std::uint32_t StringDescriptor = 153;
inline constexpr std::uint32_t EraseConfiguration = 155;
inline constexpr std::uint32_t ConfirmOpen = 158;
}  // namespace kl80x::port::fn
