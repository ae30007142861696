// SPDX-License-Identifier: MIT
// Little-endian loads and stores of unsigned integers, one byte at a time, so that neither the
// host's byte order nor the buffer's alignment matters. The caller guarantees that the bytes lie
// inside the buffer.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>

namespace kl80x::le {

template <std::unsigned_integral T>
constexpr T Load(const std::uint8_t* p) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    value = static_cast<T>(value | static_cast<T>(static_cast<T>(p[i]) << (8 * i)));
  }
  return value;
}

template <std::unsigned_integral T>
constexpr void Store(std::uint8_t* p, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

constexpr std::uint16_t GetU16(const std::uint8_t* p) {
  return Load<std::uint16_t>(p);
}
constexpr std::uint32_t GetU32(const std::uint8_t* p) {
  return Load<std::uint32_t>(p);
}
constexpr void PutU16(std::uint8_t* p, std::uint16_t v) {
  Store(p, v);
}
constexpr void PutU32(std::uint8_t* p, std::uint32_t v) {
  Store(p, v);
}

}  // namespace kl80x::le
