// SPDX-License-Identifier: MIT
// The layouts of the driver's buffers that the library builds and the emulator answers: one
// place for both sides, so that they cannot drift apart.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kl80x::port::layout {

// Device information (function DeviceInformation): a 96-byte reply.
inline constexpr std::uint32_t kDeviceInformationSize = 96;

// String descriptor (function StringDescriptor): 530 bytes as request and reply alike, a 12-byte
// header (type, index, two zero bytes, the area's size, the language), then the 514-byte area,
// then 4 spare bytes.
inline constexpr std::uint32_t kStringRequestSize = 530;
inline constexpr std::uint32_t kStringAreaOffset = 12;
inline constexpr std::size_t kStringAreaSize = 514;
static_assert(kStringAreaOffset + kStringAreaSize <= kStringRequestSize);

}  // namespace kl80x::port::layout
