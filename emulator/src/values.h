// SPDX-License-Identifier: MIT
// The texts of numbers, levels, records and USB identities as the command line, scenario files
// and control commands give them. Every parser takes the whole text or nothing.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kl80x/config/chip_configuration.h"

namespace kl80x::emulator {

// Decimal digits only, at most `max`.
bool ParseDecimal(std::string_view text, std::uint32_t max, std::uint32_t& out);
// Hex digits with or without "0x"/"0X", at most `max`.
bool ParseHex(std::string_view text, std::uint32_t max, std::uint32_t& out);
// "0x..."/"0X..." as hex, anything else as decimal, at most `max`.
bool ParseNumber(std::string_view text, std::uint32_t max, std::uint32_t& out);
// "0", "1", "off", "on".
bool ParseLevel(std::string_view text, bool& out);

// The USB identities (idVendor:idProduct) the emulated driver binds: a bridge whose running
// identity is not among them has no device interface.
class IdentityBinding {
 public:
  // The pairs the bridge driver binds out of the box.
  static IdentityBinding Default();

  bool Binds(std::uint32_t id) const;  // id = VID << 16 | PID
  // One identity per line ("0x3C5A:0x7A31"), or "any".
  std::string Text() const;

  // Items of "VID:PID" (hex, "0x" optional), each of them possibly a comma-separated list, or
  // the one word "any" (every identity) or "none". False and `error` on a bad item.
  bool Parse(std::span<const std::string> items, std::string& error);

 private:
  bool any_ = false;
  std::vector<std::uint32_t> ids_;
};

}  // namespace kl80x::emulator
