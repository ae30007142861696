// SPDX-License-Identifier: MIT
// Waiting for an event that another thread or process brings about, bounded.
#pragma once

#include <chrono>
#include <thread>

namespace kl80x::test {

// Polls `condition` every few milliseconds until it holds (true) or `bound` passes (false).
// The bound is generous on purpose: it only ends a test that would otherwise hang.
template <class F>
bool WaitUntil(F condition, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace kl80x::test
