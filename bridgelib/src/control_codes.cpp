// SPDX-License-Identifier: MIT
#include "control_codes.h"

namespace kl80x::bridgelib {
namespace {

constexpr bool Unsupported(std::uint32_t i) {
  return (i >= 4 && i <= 15) || (i >= 17 && i <= 31) || (i >= 42 && i <= 64) || i == 66 ||
         i == 70 || i == 75 || (i >= 78 && i <= 80) || i == 84 || i == 85 || i == 88 ||
         (i >= 108 && i <= 110) || (i >= 125 && i <= 127);
}

constexpr ControlCodeTable BuildTable() {
  ControlCodeTable table{};
  for (std::uint32_t i = 0; i < kFunctionCount; ++i) {
    table[i] = Unsupported(i) ? kUnsupportedCode : port::DriverCode(i);
  }
  // The bulk transfer functions use direct I/O.
  table[130] = 0x22220A;  // direct out
  table[167] = 0x22229E;
  table[131] = 0x22220D;  // direct in
  table[168] = 0x2222A1;
  return table;
}

}  // namespace

constexpr ControlCodeTable g_controlCodeTable = BuildTable();

}  // namespace kl80x::bridgelib
