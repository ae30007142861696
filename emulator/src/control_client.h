// SPDX-License-Identifier: MIT
// The `ctl` client: sends one control command to a running emulator and prints its answer.
#pragma once

#include <string>
#include <vector>

namespace kl80x::emulator {

// Sends `args` to the emulator serving `deviceDirectory` and prints its answer (stdout when it
// succeeded, stderr when not). Returns the process exit code: 0 done, 1 the command failed,
// 2 no emulator reached.
int RunControlClient(const std::vector<std::string>& args, const std::string& deviceDirectory);

}  // namespace kl80x::emulator
