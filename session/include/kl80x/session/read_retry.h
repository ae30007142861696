// SPDX-License-Identifier: MIT
// The read-retry rule shared by the window's commands and the command line: at most five read
// attempts, 1000 ms apart.
#pragma once

#include <chrono>

#include "kl80x/session/sleeper.h"

namespace kl80x {

inline constexpr int kMaxReadAttempts = 5;
inline constexpr std::chrono::milliseconds kReadRetryWait{1000};

// What one attempt came to.
enum class ReadAttempt {
  Succeeded,  // done: no further attempt
  Failed,     // wait, then try again while attempts remain
  GiveUp,     // done without success and without a wait (a stop, or a failure no retry mends)
};

// Whether the wait follows the last failed attempt as well: the window waits after every failed
// attempt, so that its buttons come back after the last wait; the command line has nothing that
// follows and skips it.
enum class WaitAfterLast { Yes, No };

// Runs `attempt` until it succeeds or gives up, at most kMaxReadAttempts times, sleeping
// kReadRetryWait through `sleeper` after each failure. True when an attempt succeeded.
template <class Attempt>
bool RetryRead(Sleeper& sleeper, WaitAfterLast waitAfterLast, Attempt&& attempt) {
  for (int n = 1; n <= kMaxReadAttempts; ++n) {
    switch (attempt()) {
      case ReadAttempt::Succeeded:
        return true;
      case ReadAttempt::GiveUp:
        return false;
      case ReadAttempt::Failed:
        break;
    }
    if (n < kMaxReadAttempts || waitAfterLast == WaitAfterLast::Yes) sleeper.Sleep(kReadRetryWait);
  }
  return false;
}

}  // namespace kl80x
