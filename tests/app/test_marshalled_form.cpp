// SPDX-License-Identifier: MIT
// The hand-over of form calls to the window's thread, on a scripted wake-up: the test's own
// thread plays the window's, and runs the handed-over calls only when it is woken.
#include "kl80x/app/marshalled_form.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "kl80x/app/form.h"

namespace kl80x {
namespace {

constexpr int kField = 1023;
constexpr int kList = 1017;

// Counts wakes and lets the window's thread wait for them; fails every wake once the window is
// "gone".
class ScriptedWindow {
 public:
  class Waker final : public WindowThreadWake {
   public:
    explicit Waker(ScriptedWindow& window) : window_(window) {}
    bool Wake() override { return window_.Woken(); }

   private:
    ScriptedWindow& window_;
  };

  void SetGone() {
    const std::lock_guard<std::mutex> lock(mutex_);
    gone_ = true;
  }
  // Waits for a wake not yet taken or for `done`; true for a wake.
  bool WaitForWake(const std::atomic<bool>& done) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return wakes_ > 0 || done.load(); });
    if (wakes_ == 0) return false;
    --wakes_;
    return true;
  }
  void Notify() { cv_.notify_all(); }

 private:
  bool Woken() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (gone_) return false;
      ++wakes_;
    }
    cv_.notify_all();
    return true;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  int wakes_ = 0;
  bool gone_ = false;
};

class MarshalledFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    direct_.AddItem(kList, u"first");
    direct_.Select(kList, 0);
    ASSERT_TRUE(form_.Open(std::make_unique<ScriptedWindow::Waker>(window_)));
  }

  // Runs `work` on a worker while this thread serves the wakes, until the worker is done.
  template <class F>
  void OnWorker(F work) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
      work();
      done = true;
      window_.Notify();
    });
    while (window_.WaitForWake(done)) form_.RunPending();
    worker.join();
  }

  InMemoryForm direct_;
  ScriptedWindow window_;
  MarshalledForm form_{direct_};
};

TEST_F(MarshalledFormTest, CallsFromAWorkerApplyInOrderWithTheirResults) {
  std::u16string readBack;
  int position = -2;
  OnWorker([&] {
    for (int i = 0; i < 20; ++i)
      form_.SetText(kField, u"v" + std::u16string(1, static_cast<char16_t>(u'0' + i % 10)));
    readBack = form_.Text(kField);
    position = form_.Position(kList);
  });
  EXPECT_EQ(direct_.Text(kField), u"v9");
  EXPECT_EQ(readBack, u"v9");
  EXPECT_EQ(position, 0);
}

TEST_F(MarshalledFormTest, ACallOnTheWindowsThreadRunsAfterTheCallsHandedOverBefore) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    form_.SetText(kField, u"from the worker");
    done = true;
  });
  ASSERT_TRUE(window_.WaitForWake(done));
  // Not run yet: this thread has not looked at the queue since the wake.
  EXPECT_EQ(direct_.Text(kField), u"");
  form_.SetText(kField, u"from the window");
  worker.join();
  EXPECT_EQ(direct_.Text(kField), u"from the window");
}

TEST_F(MarshalledFormTest, AWindowThatCannotBeWokenTakesNothing) {
  window_.SetGone();
  int position = -2;
  std::thread worker([&] {
    form_.SetText(kField, u"lost");
    position = form_.Position(kList);
  });
  worker.join();
  EXPECT_EQ(position, -1);
  form_.RunPending();  // the calls were taken back, not left to run later
  EXPECT_EQ(direct_.Text(kField), u"");
}

TEST_F(MarshalledFormTest, ReleaseLetsAWaitingWorkerGoAndLeavesTheFormAlone) {
  std::atomic<bool> done{false};
  int position = -2;
  std::thread worker([&] {
    form_.SetText(kField, u"too late");
    position = form_.Position(kList);
    done = true;
  });
  ASSERT_TRUE(window_.WaitForWake(done));
  form_.Release();  // the worker is waiting for this thread now
  worker.join();
  form_.RunPending();
  EXPECT_EQ(direct_.Text(kField), u"");
  EXPECT_EQ(position, -1);
  // Released on this thread too.
  EXPECT_EQ(form_.Position(kList), -1);
}

}  // namespace
}  // namespace kl80x
