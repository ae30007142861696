// SPDX-License-Identifier: MIT
// A fixture that installs a fresh fake port for each test and checks that the test left no
// device open.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "kl80x/bridgelib/xq.h"
#include "kl80x/port/driver_functions.h"
#include "kl80x/port/fake_port.h"

namespace kl80x::testing {

// Driver functions as the fake logs them.
namespace function = ::kl80x::port::fn;

class FakePortTest : public ::testing::Test {
 protected:
  void SetUp() override { port::SetActivePort(&fake); }
  void TearDown() override {
    EXPECT_EQ(fake.OpenHandles(), 0u) << "the test left a device open";
    port::SetActivePort(nullptr);
  }

  DeviceHandle OpenAt(std::uintptr_t position) {
    DeviceHandle handle = nullptr;
    EXPECT_EQ(XQ_Open(PositionArgument(position), OpenByIndex, &handle), status::Ok);
    return handle;
  }

  std::vector<port::FakeRequest> RequestsOf(std::uint32_t function) const {
    std::vector<port::FakeRequest> all = fake.Requests(), picked;
    std::copy_if(all.begin(), all.end(), std::back_inserter(picked),
                 [&](const port::FakeRequest& r) { return r.function == function; });
    return picked;
  }

  // A UTF-16 string descriptor of the given 8-bit text.
  static std::vector<std::uint8_t> Descriptor(std::string_view text) {
    std::vector<std::uint8_t> d(2 + 2 * text.size(), 0);
    d[0] = static_cast<std::uint8_t>(d.size());
    d[1] = 3;
    for (std::size_t i = 0; i < text.size(); ++i) d[2 + 2 * i] = static_cast<std::uint8_t>(text[i]);
    return d;
  }

  port::FakePort fake;
};

}  // namespace kl80x::testing
