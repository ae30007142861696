// SPDX-License-Identifier: MIT
#include <windows.h>

#include "interrupt.h"

namespace kl80x::cli {
namespace {

std::atomic<bool> g_interrupted{false};

BOOL WINAPI OnConsoleEvent(DWORD) {
  g_interrupted.store(true);
  return TRUE;  // handled: the process goes on and ends by itself
}

}  // namespace

const std::atomic<bool>& InterruptFlag() {
  return g_interrupted;
}

void CatchInterrupts() {
  ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

}  // namespace kl80x::cli
