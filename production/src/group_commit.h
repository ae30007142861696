// SPDX-License-Identifier: MIT
// Group commit: operations that arrive while a commit is under way wait for it, and the next
// commit takes all of them at once, so that the threads of a station with hundreds of bridges pay
// for a few syncs of the trail instead of one each. Each caller gets its own result, and only
// once the commit that holds its work has ended.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sql.h"

namespace kl80x::production::detail {

class GroupCommit {
 public:
  // One operation: its statements (run inside the group's transaction), what is done once its
  // commit is durable, and the result the group gave it. A member that no commit ran reports
  // that, never success.
  struct Member {
    explicit Member(std::function<Status()> work, std::function<void()> committed = {})
        : work(std::move(work)), committed(std::move(committed)) {}

    std::function<Status()> work;
    std::function<void()> committed;
    Status result = Failed(std::string("the transaction that was to hold this change never ran"));

   private:
    friend class GroupCommit;
    bool done_ = false;
  };

  // `commit` runs one group: it sets each member's result and calls `committed` for those made
  // durable. It is called by one caller at a time, with no lock of this object held.
  using Committer = std::function<void(const std::vector<Member*>& group)>;
  explicit GroupCommit(Committer commit) : commit_(std::move(commit)) {}
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;

  // Queues `member`. A caller that finds no commit under way runs the whole queue, its own
  // member with it; the others wait. Returns when the commit that held `member` has ended.
  Status Run(Member& member) {
    std::unique_lock<std::mutex> lock(lock_);
    queued_.push_back(&member);
    while (!member.done_) {
      if (running_) {
        changed_.wait(lock);
        continue;
      }
      running_ = true;
      std::vector<Member*> group;
      group.swap(queued_);
      lock.unlock();
      // Whatever way the commit ends, its members are told and the next group may start.
      struct Ended {
        GroupCommit& self;
        std::unique_lock<std::mutex>& lock;
        const std::vector<Member*>& group;
        ~Ended() {
          lock.lock();
          self.running_ = false;
          for (Member* m : group) m->done_ = true;
          self.changed_.notify_all();
        }
      } ended{*this, lock, group};
      commit_(group);
    }
    return member.result;
  }

  // How many members wait for the next commit (for tests that need a group to have formed).
  std::size_t Queued() const {
    std::lock_guard<std::mutex> lock(lock_);
    return queued_.size();
  }

 private:
  Committer commit_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Member*> queued_;
  bool running_ = false;
};

}  // namespace kl80x::production::detail
