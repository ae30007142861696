// SPDX-License-Identifier: MIT
#include <windows.h>

#include "interrupt.h"

namespace kl80x::cli {
namespace {

std::atomic<bool> g_interrupted{false};

BOOL WINAPI OnConsoleEvent(DWORD) {
  // The first time handled: the process goes on and ends by itself. The second time not, so
  // that the system's own handler ends the process at once.
  return g_interrupted.exchange(true) ? FALSE : TRUE;
}

}  // namespace

const std::atomic<bool>& InterruptFlag() {
  return g_interrupted;
}

void CatchInterrupts() {
  ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

}  // namespace kl80x::cli
