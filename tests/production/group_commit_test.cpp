// SPDX-License-Identifier: MIT
// The group commit on its own, with a commit of the test's that it can hold: who waits for whom,
// what each group holds, and what each caller is told.
#include "group_commit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kl80x/test/wait.h"

namespace kl80x::production::detail {
namespace {

using ::testing::ElementsAre;

// Runs each group's work and then "commits" it: a group whose number is in `failing` fails as a
// whole, as a commit that cannot be made durable. The first group waits until `Open`.
class HeldCommit {
 public:
  explicit HeldCommit(std::vector<int> failing = {}) : failing_(std::move(failing)) {}

  void operator()(const std::vector<GroupCommit::Member*>& group) {
    std::unique_lock<std::mutex> lock(lock_);
    const int number = static_cast<int>(sizes_.size());
    sizes_.push_back(group.size());
    ++inside_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_ || number > 0; });
    const bool fails = std::find(failing_.begin(), failing_.end(), number) != failing_.end();
    for (GroupCommit::Member* m : group) {
      m->result = m->work();
      if (fails && m->result) m->result = Failed("commit " + std::to_string(number) + " failed");
      if (m->result && m->committed) m->committed();
    }
  }
  // Until the first group is inside its commit.
  bool WaitInside() {
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return inside_ > 0; });
  }
  void Open() {
    {
      std::lock_guard<std::mutex> lock(lock_);
      open_ = true;
    }
    changed_.notify_all();
  }
  std::vector<std::size_t> Sizes() {
    std::lock_guard<std::mutex> lock(lock_);
    return sizes_;
  }

 private:
  std::vector<int> failing_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::size_t> sizes_;
  int inside_ = 0;
  bool open_ = false;
};

struct Caller {
  std::string fails;  // what its own work fails with; empty: it succeeds
  Status result;
  bool committed = false;
};

// One caller starts a commit that the test holds; `late` callers arrive meanwhile, and one more
// after they are all done. What each group held and what each caller heard.
void RunHeld(HeldCommit& held, std::vector<Caller>& late, Caller& first, Caller& last) {
  GroupCommit group([&](const std::vector<GroupCommit::Member*>& g) { held(g); });
  const auto run = [&](Caller& c) {
    GroupCommit::Member m([&]() -> Status { return c.fails.empty() ? Status{} : Failed(c.fails); },
                          [&] { c.committed = true; });
    c.result = group.Run(m);
  };
  {
    std::jthread leader([&] { run(first); });
    const bool inside = held.WaitInside();
    std::vector<std::jthread> threads;
    if (inside)
      for (Caller& c : late) threads.emplace_back([&run, caller = &c] { run(*caller); });
    const bool queued = inside && test::WaitUntil([&] { return group.Queued() == late.size(); });
    held.Open();  // before any check, so that no thread is left waiting
    EXPECT_TRUE(inside) << "the first commit never began";
    EXPECT_TRUE(queued) << group.Queued() << " of " << late.size() << " callers queued";
  }
  run(last);
}

TEST(GroupCommitTest, CallersArrivingDuringACommitShareTheNextAndEachHearsItsOwnResult) {
  HeldCommit held;
  Caller first, last;
  std::vector<Caller> late(5);
  late[2].fails = "the order is complete";
  RunHeld(held, late, first, last);
  EXPECT_THAT(held.Sizes(), ElementsAre(1u, 5u, 1u));
  EXPECT_TRUE(first.result && first.committed);
  EXPECT_TRUE(last.result && last.committed);
  for (std::size_t i = 0; i < late.size(); ++i) {
    if (i == 2) {
      ASSERT_FALSE(late[i].result);
      EXPECT_EQ(late[i].result.error(), "the order is complete");
      EXPECT_FALSE(late[i].committed);
    } else {
      EXPECT_TRUE(late[i].result) << i;
      EXPECT_TRUE(late[i].committed) << i;
    }
  }
}

TEST(GroupCommitTest, AFailedCommitFailsEveryMemberOfItsGroupAndNoOther) {
  HeldCommit held({1});
  Caller first, last;
  std::vector<Caller> late(4);
  RunHeld(held, late, first, last);
  EXPECT_THAT(held.Sizes(), ElementsAre(1u, 4u, 1u));
  EXPECT_TRUE(first.result);
  EXPECT_TRUE(last.result);
  for (const Caller& c : late) {
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error(), "commit 1 failed");
    EXPECT_FALSE(c.committed);
  }
}

TEST(GroupCommitTest, AMemberNoCommitRanIsNotToldSuccess) {
  GroupCommit group([](const std::vector<GroupCommit::Member*>&) {});
  GroupCommit::Member m([] { return Status{}; });
  EXPECT_FALSE(group.Run(m));
}

}  // namespace
}  // namespace kl80x::production::detail
