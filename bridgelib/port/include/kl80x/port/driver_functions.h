// The bridge driver's function numbers that the library uses. A request for function i is
// written as 0x220000 + 4 * i; the driver's own code for it comes from the control-code table.
#pragma once

#include <cstdint>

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
