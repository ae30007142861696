// SPDX-License-Identifier: MIT
// The window's device commands, each run on a worker thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "kl80x/app/form.h"
#include "kl80x/session/read_retry.h"
#include "kl80x/session/sleeper.h"

namespace kl80x {

inline constexpr std::chrono::milliseconds kAfterWriteWait{2000};

// What a worker needs of its window. Every form call is applied on the window's thread before
// it returns.
class CommandHost {
 public:
  virtual ~CommandHost() = default;
  virtual FormAccess& Form() = 0;
  virtual std::atomic<std::uint32_t>& FirmwareVersion() = 0;
  virtual Sleeper& Waits() = 0;
  // Set once the window is closing; the session operations look at it between their library
  // calls, so that only the call in flight completes. None by default.
  virtual const std::atomic<bool>* StopFlag() { return nullptr; }
  // True once the window is closing: the worker finishes the call in flight and then skips its
  // remaining steps.
  virtual bool StopRequested() {
    const std::atomic<bool>* stop = StopFlag();
    return stop != nullptr && stop->load();
  }
};

// Each returns 1, which nothing reads.
int ReadWorker(CommandHost& host);
int WriteWorker(CommandHost& host);
int EraseWorker(CommandHost& host);

using Worker = int (*)(CommandHost&);

// Runs at most one worker at a time on a thread of its own. A worker counts as running until
// it starts giving the buttons back: from then on a click starts the next command, whose thread
// first waits for the previous one, so the old worker's last changes to the form always come
// before the new worker's first, and the window's thread never waits for a worker.
class CommandRunner {
 public:
  CommandRunner() = default;
  ~CommandRunner();  // waits for the workers
  CommandRunner(const CommandRunner&) = delete;
  CommandRunner& operator=(const CommandRunner&) = delete;

  // Starts `worker` unless one is running; returns whether it started.
  bool Start(Worker worker, CommandHost& host);
  bool Running() const;
  // Waits until every worker started so far has finished.
  void Wait();

  // Called by a worker run through a runner as it starts giving the buttons back.
  static void WorkerReleasingButtons();

 private:
  mutable std::mutex mutex_;
  std::thread thread_;
  // Set at Start, cleared by that run's worker as it starts giving the buttons back.
  std::shared_ptr<std::atomic<bool>> busy_;
};

}  // namespace kl80x
