// SPDX-License-Identifier: MIT
#include "kl80x/session/read_retry.h"

#include <gtest/gtest.h>

#include <vector>

#include "kl80x/test/fake_sleeper.h"

namespace kl80x {
namespace {

using std::chrono::milliseconds;

struct Case {
  const char* name;
  std::vector<ReadAttempt> outcomes;  // one per attempt made; Failed beyond the list
  WaitAfterLast waitAfterLast;
  bool succeeds;
  int attempts;
  // One less than attempts unless the last attempt failed and waitAfterLast is Yes: five failures
  // give 5 waits with Yes but 4 with No, while Failed then GiveUp gives 1 even with Yes.
  std::size_t waits;
};

TEST(RetryRead, FiveAttemptsOneSecondApart) {
  const Case cases[] = {
      {"every attempt fails, the window's way", {}, WaitAfterLast::Yes, false, 5, 5},
      {"every attempt fails, the command line's way", {}, WaitAfterLast::No, false, 5, 4},
      {"third attempt succeeds",
       {ReadAttempt::Failed, ReadAttempt::Failed, ReadAttempt::Succeeded},
       WaitAfterLast::Yes,
       true,
       3,
       2},
      {"first attempt succeeds", {ReadAttempt::Succeeded}, WaitAfterLast::No, true, 1, 0},
      {"a give-up ends it without a wait",
       {ReadAttempt::Failed, ReadAttempt::GiveUp},
       WaitAfterLast::Yes,
       false,
       2,
       1},
  };
  for (const Case& c : cases) {
    // A new sleeper for each case keeps waits recorded by one row out of the next row's
    // comparison.
    test::FakeSleeper sleeper;
    int attempts = 0;
    const bool ok = RetryRead(sleeper, c.waitAfterLast, [&] {
      // The post-increment yields a zero-based index and leaves attempts equal to the calls made.
      const std::size_t n = static_cast<std::size_t>(attempts++);
      return n < c.outcomes.size() ? c.outcomes[n] : ReadAttempt::Failed;
    });
    EXPECT_EQ(ok, c.succeeds) << c.name;
    EXPECT_EQ(attempts, c.attempts) << c.name;
    // Comparing whole vectors checks number and length together: waits of 2 expects {1000 ms, 1000
    // ms}, and 0 expects an empty list.
    EXPECT_EQ(sleeper.Waits(), std::vector<milliseconds>(c.waits, milliseconds(1000))) << c.name;
  }
}

}  // namespace
}  // namespace kl80x
