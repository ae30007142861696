// SPDX-License-Identifier: MIT
// SIGINT and SIGTERM (Ctrl+C and Ctrl+Break, or a console close, on Windows) while a command
// writes a bridge: the signal only sets a flag, so that the library call in flight completes and
// the command then says what state the bridge is in. A second interrupt ends the process at once.
#pragma once

#include <atomic>

namespace kl80x::cli {

// Set once an interrupt arrived.
const std::atomic<bool>& InterruptFlag();

// From now on an interrupt sets the flag instead of ending the process.
void CatchInterrupts();

}  // namespace kl80x::cli
