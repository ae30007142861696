// SPDX-License-Identifier: MIT
// Helpers for the emulator tests: the requests the library sends, built independently of it,
// and the emulator process launcher and temporary directory they run in.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kl80x/config/chip_configuration.h"
#include "kl80x/port/driver_functions.h"
#include "kl80x/port/driver_port.h"
#include "kl80x/test/emulator_process.h"
#include "kl80x/test/temp_dir.h"

namespace kl80x::test {

// One I/O-control result.
struct Reply {
  bool ok = false;
  std::uint32_t error = 0;
  std::uint32_t bytesReturned = 0;
  std::vector<std::uint8_t> data;  // the whole output buffer after the call
};

// The library's function numbers, and the driver codes it sends for them (all buffered).
namespace fn = port::fn;
using port::DriverCode;
constexpr std::uint32_t Code(std::uint32_t function) {
  return DriverCode(function);
}

// Sends `in` (with the output buffer `outSize` bytes, `in` copied to its start) as the library
// does: the same buffer in and out.
Reply Call(port::DriverPort& port, port::PortHandle h, std::uint32_t code,
           const std::vector<std::uint8_t>& in, std::uint32_t outSize);
// The request buffers the library builds.
std::vector<std::uint8_t> DeviceInformationRequest();
std::vector<std::uint8_t> ControlRequestBuffer(std::uint8_t type, std::uint8_t request,
                                               std::uint16_t value, std::uint16_t index,
                                               std::uint16_t length);
std::vector<std::uint8_t> StringDescriptorRequest(std::uint8_t index);

// Convenience calls on an open handle.
Reply ReadConfiguration(port::DriverPort& port, port::PortHandle h);
Reply WriteConfiguration(port::DriverPort& port, port::PortHandle h, const ChipConfiguration& c);
Reply EraseConfiguration(port::DriverPort& port, port::PortHandle h);
Reply DeviceInformation(port::DriverPort& port, port::PortHandle h);
std::uint32_t U32At(const Reply& r, std::size_t offset);
std::string TextAt(const Reply& r, std::size_t offset, std::size_t size);

// The default record with its three texts and identifiers replaced.
ChipConfiguration CustomRecord(std::uint16_t vid, std::uint16_t pid, std::u16string_view serial,
                               std::u16string_view description = u"Emulated bridge");

// The entries the port enumerates in `deviceDir`.
std::vector<port::InterfaceEntry> Entries(port::DriverPort& port);

}  // namespace kl80x::test
