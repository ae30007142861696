// SPDX-License-Identifier: MIT
// The control-code table, the way a request code reaches the driver, and the translation of
// system errors into status codes.
#include <gtest/gtest.h>

#include <utility>

#include "control_codes.h"
#include "fake_fixture.h"
#include "registry.h"

namespace kl80x::testing {
namespace {

using bridgelib::g_controlCodeTable;
using bridgelib::kFunctionCount;
using bridgelib::kUnsupportedCode;

constexpr std::pair<std::uint32_t, std::uint32_t> kUnsupportedRanges[] = {
    {4, 15},  {17, 31}, {42, 64}, {66, 66},   {70, 70},  {75, 75},
    {78, 80}, {84, 85}, {88, 88}, {108, 110}, {125, 127}};
constexpr std::pair<std::uint32_t, std::uint32_t> kDirectCodes[] = {
    {130, 0x22220A}, {167, 0x22229E}, {131, 0x22220D}, {168, 0x2222A1}};

std::uint32_t ExpectedCode(std::uint32_t i) {
  for (auto [lo, hi] : kUnsupportedRanges) {
    if (i >= lo && i <= hi) return kUnsupportedCode;
  }
  for (auto [function, code] : kDirectCodes) {
    if (i == function) return code;
  }
  return port::DriverCode(i);
}

using ControlCodeTest = FakePortTest;

// For every function: the table holds the driver's code, and a request for it reaches the
// driver with exactly that code, or does not reach it at all when the driver has none.
TEST_F(ControlCodeTest, EveryFunctionMapsAndRoutesToTheDriversCode) {
  ASSERT_EQ(g_controlCodeTable.size(), 169u);
  fake.AddDevice();
  DeviceHandle handle = OpenAt(0);
  ASSERT_NE(handle, nullptr);
  for (std::uint32_t i = 0; i < kFunctionCount; ++i) {
    SCOPED_TRACE(i);
    const std::uint32_t expected = ExpectedCode(i);
    EXPECT_EQ(g_controlCodeTable[i], expected);
    fake.ClearRequests();
    std::uint8_t buffer[4] = {};
    const std::uint32_t sent =
        bridgelib::SendRequest(handle, bridgelib::RequestCode(i), buffer, 4, buffer, 4, nullptr);
    const auto requests = fake.Requests();
    if (expected == kUnsupportedCode) {
      EXPECT_EQ(sent, bridgelib::kRequestFailed);
      EXPECT_TRUE(requests.empty());
    } else {
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].code, expected);
      EXPECT_EQ(requests[0].function, i);
    }
  }
  EXPECT_EQ(std::count(g_controlCodeTable.begin(), g_controlCodeTable.end(), kUnsupportedCode), 65);
  EXPECT_EQ(XQ_Release(handle), status::Ok);
}

TEST(StatusTranslation, SystemErrorsMapByTheTable) {
  const std::pair<std::uint32_t, BridgeStatus> cases[] = {
      {0, status::Ok},
      {6, status::UnknownHandle},
      {1200, status::NoDevice},
      {8, status::OutOfMemory},
      {87, status::BadParameter},
      {259, status::NoMoreItems},
      {121, status::TimedOut},
      {995, status::Aborted},
      {997, status::Pending},
      {996, status::Incomplete},
      {38, status::EndOfFile},
      {170, status::Busy},
      {1450, status::NoSystemResources},
      {55, status::Disconnected},
      {1167, status::Disconnected},
      // Everything else.
      {5, status::SystemError},
      {2, status::SystemError},
      {31, status::SystemError},
      {32, status::SystemError},
      {0xFFFFFFFF, status::SystemError},
  };
  for (auto [error, expected] : cases) {
    SCOPED_TRACE(error);
    port::SetLastSystemError(error);
    EXPECT_EQ(bridgelib::StatusFromSystemError(), expected);
  }
}

}  // namespace
}  // namespace kl80x::testing
