// SPDX-License-Identifier: MIT
// The Randomize button's serial numbers: 15 characters drawn from a small linear congruential
// generator that the window seeds once with the calendar time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kl80x {

inline constexpr std::u16string_view kSerialAlphabet =
    u"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
inline constexpr std::size_t kRandomSerialLength = 15;

class SerialNumberGenerator {
 public:
  explicit SerialNumberGenerator(std::uint32_t seed) : state_(seed) {}

  // The next number from 0 to 32767.
  std::uint32_t Draw() {
    state_ = state_ * 214013u + 2531011u;  // unsigned: wraps modulo 2^32
    return (state_ >> 16) & 0x7FFFu;
  }

  std::u16string Next() {
    std::u16string serial;
    serial.reserve(kRandomSerialLength);
    for (std::size_t i = 0; i < kRandomSerialLength; ++i)
      serial.push_back(kSerialAlphabet[Draw() * kSerialAlphabet.size() / 32768u]);
    return serial;
  }

 private:
  std::uint32_t state_;
};

}  // namespace kl80x
