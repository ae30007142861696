// SPDX-License-Identifier: MIT
// The one poller behind every event stream: when it reads the trail, what it tells, and its bound.
#include "change_feed.h"

#include <gtest/gtest.h>

#include <atomic>

#include "kl80x/test/wait.h"

namespace kl80x::dashboard {
namespace {

using namespace std::chrono_literals;

// A trail whose state the test sets, counting how often it is read.
struct FakeTrail {
  std::optional<std::string> Read() {
    ++reads;
    std::lock_guard lock(mutex);
    return state;
  }
  void Set(std::optional<std::string> s) {
    std::lock_guard lock(mutex);
    state = std::move(s);
  }
  std::atomic<int> reads{0};
  std::mutex mutex;
  std::optional<std::string> state = "a";
};

constexpr auto kInterval = 50ms;

TEST(ChangeFeed, OnePollerReadsTheTrailOnlyWhileStreamsAreOpenAndTellsEveryChange) {
  FakeTrail trail;
  ChangeFeed feed([&] { return trail.Read(); }, 8, kInterval);
  std::this_thread::sleep_for(4 * kInterval);
  EXPECT_EQ(trail.reads, 0) << "nobody listens, so the trail is not read";

  std::vector<ChangeFeed::Ticket> tickets;
  for (int i = 0; i < 3; ++i) tickets.push_back(*feed.Join());
  auto first = feed.Wait(0, 5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->version, 1u);
  EXPECT_TRUE(first->databaseOk);

  // Nothing changes: the version stays, and three streams cost one read per interval.
  const int before = trail.reads;
  const auto start = std::chrono::steady_clock::now();
  auto same = feed.Wait(first->version, 10 * kInterval);
  const auto periods = (std::chrono::steady_clock::now() - start) / kInterval;
  ASSERT_TRUE(same);
  EXPECT_EQ(same->version, 1u);
  EXPECT_LE(trail.reads - before, periods + 2);

  // A change, the database lost, and back: each is one new version, in that order.
  std::uint64_t seen = same->version;
  const std::vector<std::optional<std::string>> states{"b", std::nullopt, "b"};
  for (const auto& state : states) {
    trail.Set(state);
    auto next = feed.Wait(seen, 5s);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->version, seen + 1);
    EXPECT_EQ(next->databaseOk, state.has_value());
    seen = next->version;
  }

  tickets.clear();
  EXPECT_EQ(feed.Streams(), 0u);
  std::this_thread::sleep_for(2 * kInterval);  // a read in flight ends
  const int after = trail.reads;
  std::this_thread::sleep_for(4 * kInterval);
  EXPECT_EQ(trail.reads, after) << "the last stream closed, so the trail is no longer read";
}

TEST(ChangeFeed, StreamsAreBoundedAndStopWakesEveryWaiter) {
  FakeTrail trail;
  ChangeFeed feed([&] { return trail.Read(); }, 2, kInterval);
  auto a = feed.Join();
  auto b = feed.Join();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(feed.Join()) << "a third stream is turned away";
  b.reset();
  auto c = feed.Join();
  EXPECT_TRUE(c) << "a closed stream's place is given again";

  const auto seen = feed.Wait(0, 5s);
  ASSERT_TRUE(seen);
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    EXPECT_FALSE(feed.Wait(seen->version, 60s));
    woke = true;
  });
  std::this_thread::sleep_for(2 * kInterval);
  EXPECT_FALSE(woke);
  feed.Stop();
  waiter.join();  // would take a minute if Stop did not wake it
  EXPECT_TRUE(woke);
  EXPECT_FALSE(feed.Join()) << "no stream joins a stopped feed";
}

}  // namespace
}  // namespace kl80x::dashboard
