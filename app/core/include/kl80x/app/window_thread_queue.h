// SPDX-License-Identifier: MIT
// The one way work reaches the window's thread from a worker: a queue of tasks, and a wake-up that
// the window supplies. The queue is portable; only the wake-up is the platform's (an eventfd
// under Qt, a posted message on Windows), so every window hands work over with the same rules.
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

namespace kl80x {

// Gets the window's thread to call the queue's RunPending() soon.
class WindowThreadWake {
 public:
  virtual ~WindowThreadWake() = default;
  // Any thread, with the queue's lock held: it must neither block nor call back into the queue.
  // Several wakes before the window's thread gets to them may run RunPending() once. False when
  // the window's thread can no longer be reached (its window is gone).
  virtual bool Wake() = 0;
};

class WindowThreadQueue {
 public:
  WindowThreadQueue() = default;
  ~WindowThreadQueue();  // on the window's thread
  WindowThreadQueue(const WindowThreadQueue&) = delete;
  WindowThreadQueue& operator=(const WindowThreadQueue&) = delete;

  // On the thread that is to run the tasks. Closes an earlier opening first. False without a
  // wake-up (the queue then stays closed). The wake-up is destroyed on this thread by Close.
  bool Open(std::unique_ptr<WindowThreadWake> wake);
  // On the window's thread: drops every task not yet run, wakes every waiting caller (their
  // Run gives false) and refuses later tasks until the next Open.
  void Close();

  // Any thread. On the window's thread it runs the tasks handed over earlier, then `task`.
  // Elsewhere it hands `task` over and waits until it has run, for at most `bound` when given.
  // True when the task ran. A task whose wait timed out stays queued and runs later, so such a
  // task must own what it uses; a task run with no bound may refer to the caller's frame.
  bool Run(std::function<void()> task,
           std::optional<std::chrono::milliseconds> bound = std::nullopt);

  // On the window's thread, when woken: runs the tasks handed over so far, in order.
  void RunPending();

 private:
  struct Entry {
    std::function<void()> task;
    std::uint64_t ticket = 0;
  };

  std::mutex mutex_;
  std::condition_variable ran_;
  std::deque<Entry> pending_;
  std::uint64_t nextTicket_ = 1;
  std::uint64_t doneTicket_ = 0;  // every task up to this ticket has run or was dropped
  std::uint64_t generation_ = 0;  // bumped by Close: waits of an earlier opening fail
  bool open_ = false;
  std::thread::id thread_;  // compared by id: a worker never has to ask the toolkit who it is
  std::unique_ptr<WindowThreadWake> wake_;
};

}  // namespace kl80x
