// SPDX-License-Identifier: MIT
// The wait of a command while its bridge restarts, on the in-process fake port: woken by the
// device list's changes, and by the slow poll where the port cannot tell of them.
#include "kl80x/app/restart_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "counting_port.h"
#include "kl80x/bridgelib/xq.h"
#include "kl80x/port/fake_port.h"
#include "kl80x/test/wait.h"

namespace kl80x {
namespace {

using namespace std::chrono_literals;

// Long enough that a wait reaching it means the bridge's return was missed.
constexpr std::chrono::milliseconds kLongBound{20000};

class RestartWaitTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    path_ = fake_.AddDevice();
    port::SetActivePort(&port_);
  }
  void TearDown() override { port::SetActivePort(nullptr); }

  // The bridge comes back once the wait has seen it gone.
  std::thread ComeBack() {
    return std::thread([this] {
      ASSERT_TRUE(test::WaitUntil([&] { return port_.EmptyLists() > 0; }))
          << "nobody looked at the bridges after they changed";
      fake_.AddDevice();
    });
  }

  static std::uint32_t Listed() {
    std::uint32_t count = 0;
    EXPECT_EQ(XQ_QueryDevices(&count, nullptr, QueryCount), status::Ok);
    return count;
  }

  port::FakePort fake_;
  test::CountingPort port_{fake_, GetParam()};
  std::string path_;
};

TEST_P(RestartWaitTest, EndsWhenTheBridgeIsBackAfterItLeft) {
  const std::uint64_t beforeWrite = XQ_GetDeviceListChanges();
  std::thread back = ComeBack();
  std::thread leave([this] { fake_.RemoveDevice(path_); });
  EXPECT_TRUE(WaitForRestart(beforeWrite, kLongBound, nullptr));
  EXPECT_EQ(Listed(), 1u) << "the wait ended before the bridge was back";
  leave.join();
  back.join();
}

TEST_P(RestartWaitTest, SeesABridgeThatLeftDuringTheWrite) {
  const std::uint64_t beforeWrite = XQ_GetDeviceListChanges();
  fake_.RemoveDevice(path_);  // gone before the wait begins
  std::thread back = ComeBack();
  EXPECT_TRUE(WaitForRestart(beforeWrite, kLongBound, nullptr));
  EXPECT_EQ(Listed(), 1u) << "the wait ended before the bridge was back";
  back.join();
}

TEST_P(RestartWaitTest, BridgeThatNeverLeavesOrNeverReturnsTakesTheWholeBound) {
  const std::uint64_t beforeWrite = XQ_GetDeviceListChanges();
  EXPECT_FALSE(WaitForRestart(beforeWrite, 100ms, nullptr));
  fake_.RemoveDevice(path_);
  EXPECT_FALSE(WaitForRestart(beforeWrite, 100ms, nullptr));
}

TEST_P(RestartWaitTest, StopEndsTheWaitBeforeTheBridgeReturns) {
  const std::uint64_t beforeWrite = XQ_GetDeviceListChanges();
  fake_.RemoveDevice(path_);
  std::atomic<bool> stop{false};
  std::atomic<bool> ended{false};
  bool back = true;
  std::thread waiter([&] {
    back = WaitForRestart(beforeWrite, kLongBound, &stop);
    ended = true;
  });
  // Once the wait has seen the bridge gone, a stop ends it; the bridge is not back yet.
  ASSERT_TRUE(test::WaitUntil([&] { return port_.EmptyLists() > 0; }));
  stop = true;
  EXPECT_TRUE(test::WaitUntil([&] { return ended.load(); }, 10000ms));
  fake_.AddDevice();
  waiter.join();
  EXPECT_FALSE(back);
}

INSTANTIATE_TEST_SUITE_P(Notifications, RestartWaitTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Events" : "SlowPoll";
                         });

}  // namespace
}  // namespace kl80x
