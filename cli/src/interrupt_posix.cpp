// SPDX-License-Identifier: MIT
#include <signal.h>

#include "interrupt.h"

namespace kl80x::cli {
namespace {

std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

extern "C" void OnInterrupt(int signal) {
  if (g_interrupted.exchange(true)) {
    // Asked a second time: the process ends at once, as the signal ends it uncaught. The signal
    // is blocked while this handler runs and is taken as soon as it returns.
    ::signal(signal, SIG_DFL);
    ::raise(signal);
  }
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
