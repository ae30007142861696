// SPDX-License-Identifier: MIT
// The value checks of the form's conversion, with the window's own messages, in one place: the
// window's conversion applies them to what the user typed, and the command line applies them to a
// record as the form would show it, so that both refuse the same values in the same words.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kl80x/config/chip_configuration.h"

namespace kl80x {

// The range of the maximum power, in milliamperes, and of the interval exponent.
inline constexpr int kMaxPowerConsumption = 900;
inline constexpr int kMinInterval = 1, kMaxInterval = 16;

// The three texts' lengths, checked in the form's order: serial number, description,
// manufacturer (1 to 15, 31 and 15 UTF-16 units).
std::optional<std::string> TextLengthProblem(std::u16string_view manufacturer,
                                             std::u16string_view description,
                                             std::u16string_view serialNumber);

// The maximum power, or nothing when no number was given.
std::optional<std::string> PowerProblem(std::optional<int> milliamperes);

// The four pin pairs (DCP, CDP, SDP, Default) must differ while battery charging is on.
std::optional<std::string> PinPairsProblem(unsigned dcp, unsigned cdp, unsigned sdp,
                                           unsigned other);

// The interval exponent, or nothing when no number was given.
std::optional<std::string> IntervalProblem(std::optional<int> interval);

// The first of the checks above that `record` breaks as the form would show it (texts up to
// their first zero unit, an interval of 0 shown as the default), or nothing.
std::optional<std::string> FormRuleProblem(const ChipConfiguration& record);

}  // namespace kl80x
