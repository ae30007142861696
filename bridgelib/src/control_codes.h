// The library's driver functions and the table that turns a function number into the driver's
// I/O-control code.
#pragma once

#include <array>
#include <cstdint>

namespace kl80x::bridgelib {

inline constexpr std::uint32_t kFunctionCount = 169;
inline constexpr std::uint32_t kUnsupportedCode = 0xFFFFFFFF;

// The driver functions the library uses.
namespace fn {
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
}  // namespace fn

using ControlCodeTable = std::array<std::uint32_t, kFunctionCount>;

// Function i as the library writes it in a request: 0x220000 + 4 i.
constexpr std::uint32_t RequestCode(std::uint32_t function) {
  return 0x220000 + 4 * function;
}

// The driver's code for each function number; kUnsupportedCode where the driver has none.
extern const ControlCodeTable g_controlCodeTable;

}  // namespace kl80x::bridgelib
