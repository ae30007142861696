// SPDX-License-Identifier: MIT
#include "driver_codes.h"

#include <array>
#include <charconv>
#include <utility>

namespace kl80x::emulator {
namespace {

bool Unsupported(std::uint32_t i) {
  constexpr std::pair<std::uint32_t, std::uint32_t> kRanges[] = {
      {4, 15},  {17, 31}, {42, 64}, {66, 66},   {70, 70},  {75, 75},
      {78, 80}, {84, 85}, {88, 88}, {108, 110}, {125, 127}};
  for (const auto& [lo, hi] : kRanges) {
    if (i >= lo && i <= hi) return true;
  }
  return false;
}

constexpr std::pair<std::uint32_t, std::string_view> kNames[] = {
    {fn::Probe, "Probe"},
    {fn::DeviceInformation, "DeviceInformation"},
    {fn::DriverVersion, "DriverVersion"},
    {fn::ReadConfiguration, "ReadConfiguration"},
    {fn::WriteConfiguration, "WriteConfiguration"},
    {fn::DeviceDescriptor, "DeviceDescriptor"},
    {fn::ControlRequest, "ControlRequest"},
    {fn::StringDescriptor, "StringDescriptor"},
    {fn::EraseConfiguration, "EraseConfiguration"},
    {fn::ConfirmOpen, "ConfirmOpen"},
};

}  // namespace

// The driver's own table, written out here on purpose rather than taken from the port's
// DriverCode or the library's control-code table: a wrong entry there then reaches this
// emulated driver as a code it refuses, and the tests see it fail.
std::uint32_t DriverCode(std::uint32_t function) {
  switch (function) {
    case 130:
      return 0x22220A;
    case 167:
      return 0x22229E;
    case 131:
      return 0x22220D;
    case 168:
      return 0x2222A1;
    default:
      break;
  }
  if (function > kLastFunction || Unsupported(function)) return kUnsupportedCode;
  return 0x222000 + 4 * function;
}

std::optional<std::uint32_t> FunctionOfCode(std::uint32_t code) {
  if (code == kUnsupportedCode) return std::nullopt;
  for (std::uint32_t i = 0; i <= kLastFunction; ++i) {
    if (DriverCode(i) == code) return i;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> ParseFunction(std::string_view text) {
  for (const auto& [f, name] : kNames) {
    if (name == text) return f;
  }
  std::uint32_t v = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || ptr != end || v > kLastFunction) return std::nullopt;
  return v;
}

}  // namespace kl80x::emulator
