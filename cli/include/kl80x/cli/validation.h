// SPDX-License-Identifier: MIT
// What a record must meet before it is written: the window's conversion rules with its own
// messages, then the check for setting and the value ranges that the firmware applies at
// power-up, so that nothing is sent that the chip would refuse and replace by its default.
#pragma once

#include <optional>
#include <string>

#include "kl80x/config/chip_configuration.h"
#include "kl80x/config/identity.h"  // IsDriverIdentity, which the write rules use

namespace kl80x::cli {

struct ValidationProblem {
  std::string field;    // as the report names it; empty where the window's message names it
  std::string message;  // the window's own message, or what the firmware would refuse
};

// The first problem, or nothing when the record may be written.
std::optional<ValidationProblem> ValidateForWrite(const ChipConfiguration& record);

// Why a write from `current` to `target` would take the bridge away from the driver (a change of
// VendorID or ProductID to a pair the driver does not bind), or nothing.
std::optional<std::string> IdentityChangeProblem(const ChipConfiguration& current,
                                                 const ChipConfiguration& target);

}  // namespace kl80x::cli
