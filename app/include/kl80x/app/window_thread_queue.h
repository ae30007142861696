// The one way work reaches the window's thread from a worker: a queue of tasks, and a wake
// through the thread waker's descriptor. Workers never touch a Qt object, not even to post an
// event to one (a queued call would need the receiver alive and the event allocated by the
// worker); a wake is a write on a descriptor, and everything else is this queue's own state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "kl80x/app/thread_waker.h"

namespace kl80x {

class WindowThreadQueue {
 public:
  WindowThreadQueue() = default;
  ~WindowThreadQueue();  // on the window's thread
  WindowThreadQueue(const WindowThreadQueue&) = delete;
  WindowThreadQueue& operator=(const WindowThreadQueue&) = delete;

  // On the thread that is to run the tasks, which runs a Qt event loop. Closes an earlier
  // opening first. False when no waker can be had (the queue then stays closed).
  bool Open();
  // On the window's thread: drops every task not yet run, wakes every waiting caller (their
  // Run gives false) and refuses later tasks until the next Open.
  void Close();

  // Any thread. On the window's thread it runs the tasks handed over earlier, then `task`.
  // Elsewhere it hands `task` over and waits until it has run, for at most `bound` when given.
  // True when the task ran. A task whose wait timed out stays queued and runs later, so such a
  // task must own what it uses; a task run with no bound may refer to the caller's frame.
  bool Run(std::function<void()> task,
           std::optional<std::chrono::milliseconds> bound = std::nullopt);

 private:
  struct Entry {
    std::function<void()> task;
    std::uint64_t ticket = 0;
  };
  void RunPending();  // on the window's thread, in the order handed over

  std::mutex mutex_;
  std::condition_variable ran_;
  std::deque<Entry> pending_;
  std::uint64_t nextTicket_ = 1;
  std::uint64_t doneTicket_ = 0;  // every task up to this ticket has run or was dropped
  std::uint64_t generation_ = 0;  // bumped by Close: waits of an earlier opening fail
  bool open_ = false;
  std::thread::id thread_;  // compared by id: a worker never has to ask Qt who it is
  std::unique_ptr<ThreadWaker> waker_;
};

}  // namespace kl80x
