// The bridge driver's I/O-control codes and the functions the emulated driver serves.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kl80x::emulator {

// Library function numbers of the requests the driver answers.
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

inline constexpr std::uint32_t kLastFunction = 168;
inline constexpr std::uint32_t kUnsupportedCode = 0xFFFFFFFFu;

// The driver's code for function i (0..168): 0x222000 + 4i, the four direct-I/O exceptions, or
// kUnsupportedCode for the functions the driver has no code for.
std::uint32_t DriverCode(std::uint32_t function);

// The function a driver code stands for; nothing when no function has that code.
std::optional<std::uint32_t> FunctionOfCode(std::uint32_t code);

// The name of a served function ("ReadConfiguration"), empty for the others.
std::string_view FunctionName(std::uint32_t function);
// A function given by name or number; nothing when it is neither.
std::optional<std::uint32_t> ParseFunction(std::string_view text);

}  // namespace kl80x::emulator
