// Wakes one Qt thread from any other thread. The wake travels through an eventfd, so nothing of
// Qt is shared between the threads: the woken side takes its work from a queue of its own.
#pragma once

#include <functional>
#include <memory>

class QSocketNotifier;

namespace kl80x {

class ThreadWaker {
 public:
  // On the thread to be woken, which must run a Qt event loop; `onWake` runs there.
  explicit ThreadWaker(std::function<void()> onWake);
  ~ThreadWaker();  // on the same thread; no Wake() may run concurrently
  ThreadWaker(const ThreadWaker&) = delete;
  ThreadWaker& operator=(const ThreadWaker&) = delete;

  bool Valid() const { return fd_ >= 0; }
  // Any thread. Several wakes before the thread gets to them run `onWake` at least once.
  void Wake();

 private:
  void Activated();

  int fd_ = -1;
  std::function<void()> onWake_;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace kl80x
