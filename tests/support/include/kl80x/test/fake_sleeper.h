// SPDX-License-Identifier: MIT
// A sleeper for the commands' tests: it records each wait and returns at once. `onSleep` runs
// inside the wait, as the world would go on meanwhile; while the gate is closed, a wait blocks
// until it is opened.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "kl80x/session/sleeper.h"

namespace kl80x::test {

class FakeSleeper final : public Sleeper {
 public:
  void Sleep(std::chrono::milliseconds duration) override {
    std::function<void(std::size_t)> hook;
    std::size_t index = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      index = waits_.size();
      waits_.push_back(duration);
      hook = onSleep;
      entered_.notify_all();
      open_.wait(lock, [this] { return gateOpen_; });
    }
    if (hook) hook(index);
  }

  std::vector<std::chrono::milliseconds> Waits() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return waits_;
  }
  void CloseGate() {
    const std::lock_guard<std::mutex> lock(mutex_);
    gateOpen_ = false;
  }
  void OpenGate() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      gateOpen_ = true;
    }
    open_.notify_all();
  }
  // Until `count` waits have begun (true), or `bound` has passed: the bound only ends a test
  // that would otherwise hang.
  bool WaitUntilSleeping(std::size_t count,
                         std::chrono::milliseconds bound = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return entered_.wait_for(lock, bound, [&] { return waits_.size() >= count; });
  }

  std::function<void(std::size_t)> onSleep;  // set before the worker starts

 private:
  std::mutex mutex_;
  std::condition_variable open_, entered_;
  std::vector<std::chrono::milliseconds> waits_;
  bool gateOpen_ = true;
};

}  // namespace kl80x::test
