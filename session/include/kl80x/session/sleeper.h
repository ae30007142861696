// SPDX-License-Identifier: MIT
// Waits of the commands go through a sleeper, so that tests can check them without waiting and
// a closing window can cut them short.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kl80x {

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void Sleep(std::chrono::milliseconds duration) = 0;
};

// Sleeps for real; Cancel() wakes every current and later sleep at once.
class RealSleeper final : public Sleeper {
 public:
  void Sleep(std::chrono::milliseconds duration) override {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, duration, [this] { return cancelled_; });
  }
  void Cancel() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      cancelled_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool cancelled_ = false;
};

}  // namespace kl80x
