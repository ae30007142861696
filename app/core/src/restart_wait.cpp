// SPDX-License-Identifier: MIT
#include "kl80x/app/restart_wait.h"

#include <algorithm>
#include <optional>

#include "kl80x/bridgelib/xq.h"

namespace kl80x {
namespace {

// Whether any bridge is listed now; nothing when the list cannot be had.
std::optional<bool> AnyBridge() {
  std::uint32_t count = 0;
  if (XQ_QueryDevices(&count, nullptr, QueryCount) != status::Ok) return std::nullopt;
  return count != 0;
}

}  // namespace

// Returns true once the list has been seen empty and then filled again: 1, 0, 1 bridges succeeds,
// while 1, 2 keeps waiting. Starting from the count taken before the write lets a departure that
// precedes this call still register as a change.
bool WaitForRestart(std::uint64_t changesBeforeWrite, std::chrono::milliseconds bound,
                    const std::atomic<bool>* stop) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + bound;
  std::uint64_t seen = changesBeforeWrite;
  bool gone = false;
  while (stop == nullptr || !stop->load()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    // Waits in slices of at most kRestartWaitSlice, so that the stop flag and the deadline are
    // looked at again between them.
    const std::uint64_t now = XQ_WaitForDeviceListChange(
        seen, static_cast<std::uint32_t>(std::min(left, kRestartWaitSlice).count()));
    if (now == seen) continue;
    seen = now;
    const std::optional<bool> present = AnyBridge();
    if (!present) continue;
    if (!*present) {
      gone = true;
    } else if (gone) {
      return true;
    }
  }
  return false;
}

}  // namespace kl80x
