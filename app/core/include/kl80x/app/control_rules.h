// SPDX-License-Identifier: MIT
// The form's defaults and the rules by which some controls enable, check or reset others while
// the user edits. They work on any form, so the same code runs on the window and in memory.
#pragma once

#include <cstdint>

#include "kl80x/app/form.h"

namespace kl80x {

// Features that need newer firmware are offered only above this version.
inline constexpr std::uint32_t kNewerFirmwareAbove = 0x0102;

// Adds every list item and sets every control to the default configuration. Adds the items again
// when called twice, so the window calls it once.
void LoadDefaultsToUI(FormAccess& form);

// Battery charging clicked: the four charging-port lists follow its check state.
void ApplyBatteryChargingRule(FormAccess& form);
// FIFO mode changed: the channel list is brought to a layout that the mode supports.
void ApplyFifoModeRule(FormAccess& form);
// Channel configuration changed: 190 Mode takes no more than one channel.
void ApplyChannelConfigRule(FormAccess& form);
// Ignore session underrun clicked: the session-close options follow, the bus-width one only for
// newer firmware.
void ApplyIgnoreSessionUnderrunRule(FormAccess& form, std::uint32_t firmwareVersion);

}  // namespace kl80x
