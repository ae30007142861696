// SPDX-License-Identifier: MIT
// Wakes one Qt thread from any other thread: the Qt window's wake-up of a WindowThreadQueue.
// Workers never touch a Qt object, not even to post an event to one (a queued call would need
// the receiver alive and the event allocated by the worker); a wake is a write on an eventfd, so
// nothing of Qt is shared between the threads, and the woken side takes its work from the queue.
#pragma once

#include <functional>
#include <memory>

#include "kl80x/app/window_thread_queue.h"

class QSocketNotifier;

namespace kl80x {

class ThreadWaker final : public WindowThreadWake {
 public:
  // On the thread to be woken, which must run a Qt event loop; `onWake` runs there.
  explicit ThreadWaker(std::function<void()> onWake);
  ~ThreadWaker() override;  // on the same thread; no Wake() may run concurrently
  ThreadWaker(const ThreadWaker&) = delete;
  ThreadWaker& operator=(const ThreadWaker&) = delete;

  bool Valid() const { return fd_ >= 0; }
  // Any thread. Several wakes before the thread gets to them run `onWake` at least once.
  bool Wake() override;

 private:
  void Activated();

  int fd_ = -1;
  std::function<void()> onWake_;
  std::unique_ptr<QSocketNotifier> notifier_;
};

// A waker of the calling thread that runs `onWake` there, or null when none can be had.
std::unique_ptr<ThreadWaker> MakeThreadWaker(std::function<void()> onWake);

}  // namespace kl80x
