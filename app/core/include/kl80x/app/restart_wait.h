// SPDX-License-Identifier: MIT
// The wait of a command while the bridge it wrote restarts, woken by the device list's changes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace kl80x {

// The longest a stop request waits for a wait in progress to notice it.
inline constexpr std::chrono::milliseconds kRestartWaitSlice{50};

// Waits after a successful write or erase until the bridge has been seen to leave and come
// back, at most `bound`, or until `stop` (may be null) is set. `changesBeforeWrite` is
// XQ_GetDeviceListChanges() taken before the write, so that a bridge that left during the write
// is seen. The bridges are counted once per change of the device list; where the system tells of
// no changes, once per pause of the library's slow poll. True when the bridge was seen back; a
// restart too quick to be seen leaves it waiting the whole bound.
bool WaitForRestart(std::uint64_t changesBeforeWrite, std::chrono::milliseconds bound,
                    const std::atomic<bool>* stop);

}  // namespace kl80x
