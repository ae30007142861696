// SPDX-License-Identifier: MIT
#include <signal.h>

#include "interrupt.h"

namespace kl80x::cli {
namespace {

std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

extern "C" void OnInterrupt(int) {
  g_interrupted.store(true);
}

}  // namespace

const std::atomic<bool>& InterruptFlag() {
  return g_interrupted;
}

void CatchInterrupts() {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  // Interrupted system calls are restarted or retried by their callers: the call in flight
  // completes.
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

}  // namespace kl80x::cli
