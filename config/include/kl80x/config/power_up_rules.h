// SPDX-License-Identifier: MIT
// What the chip's firmware accepts when it powers up: a stored record runs only when it meets the
// check for setting and the value ranges below; otherwise the firmware runs its default
// configuration. One function, so that a programmer can refuse such a record before it is sent
// and a chip model can decide the same way.
#pragma once

#include <optional>
#include <string>

#include "kl80x/config/chip_configuration.h"

namespace kl80x {

struct PowerUpRefusal {
  const char* field;   // the record field that breaks a rule, as the report names it
  std::string reason;  // what is wrong, with the value found
};

// The first rule that `record` breaks, in this order: the check for setting (descriptors, then
// FIFOClock), FIFOMode 0-1, ChannelConfig 0-4 and only 2-4 in 190 Mode, bInterval 1-16,
// PowerConsumption at most 900, PowerAttributes bit 7 set and bits 4-0 clear,
// OptionalFeatureSupport bits 10-15 clear, four different pin pairs in BCGPIOPinConfig while
// battery charging is on, MSIOControl bits 11 and 16 set. Nothing when the firmware runs it.
std::optional<PowerUpRefusal> CheckPowerUpRules(const ChipConfiguration& record);

}  // namespace kl80x
