// SPDX-License-Identifier: MIT
#include "kl80x/app/window_thread_queue.h"

#include <utility>

namespace kl80x {

WindowThreadQueue::~WindowThreadQueue() {
  Close();
}

bool WindowThreadQueue::Open(std::unique_ptr<WindowThreadWake> wake) {
  Close();
  if (!wake) return false;
  std::lock_guard<std::mutex> hold(mutex_);
  thread_ = std::this_thread::get_id();
  wake_ = std::move(wake);
  open_ = true;
  return true;
}

void WindowThreadQueue::Close() {
  std::unique_ptr<WindowThreadWake> wake;
  std::deque<Entry> dropped;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    dropped.swap(pending_);
    doneTicket_ = nextTicket_ - 1;
    ++generation_;
    open_ = false;
    // Taken out under the lock, so that no Run is waking it while it is destroyed.
    wake = std::move(wake_);
  }
  ran_.notify_all();
}

bool WindowThreadQueue::Run(std::function<void()> task,
                            std::optional<std::chrono::milliseconds> bound) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!open_) return false;
  if (std::this_thread::get_id() == thread_) {
    lock.unlock();
    RunPending();  // tasks handed over earlier come first, so the order holds
    task();
    return true;
  }

  const std::uint64_t ticket = nextTicket_++;
  const std::uint64_t generation = generation_;
  pending_.push_back(Entry{std::move(task), ticket});
  // Still under the lock, so that the entry is the last one: a window that cannot be reached
  // takes nothing, and the task is taken back unrun.
  if (!wake_->Wake()) {
    pending_.pop_back();
    return false;
  }
  const auto over = [&] { return doneTicket_ >= ticket || generation_ != generation; };
  if (bound)
    ran_.wait_for(lock, *bound, over);
  else
    ran_.wait(lock, over);
  return generation_ == generation && doneTicket_ >= ticket;
}

void WindowThreadQueue::RunPending() {
  for (;;) {
    Entry next;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (pending_.empty()) return;
      next = std::move(pending_.front());
      pending_.pop_front();
    }
    next.task();
    {
      std::lock_guard<std::mutex> hold(mutex_);
      // A Close run by the task itself has already counted this one as done.
      if (next.ticket > doneTicket_) doneTicket_ = next.ticket;
    }
    ran_.notify_all();
  }
}

}  // namespace kl80x
