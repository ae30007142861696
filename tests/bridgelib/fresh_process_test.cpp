// SPDX-License-Identifier: MIT
// Behaviour of a process in which no device list has been built yet.
#include <gtest/gtest.h>

#include "kl80x/bridgelib/xq.h"

namespace kl80x {
namespace {

TEST(FreshProcess, CopyBeforeAnyRefreshReportsNoEntries) {
  DeviceListEntry entry;
  entry.Flags = 0xAA;
  std::uint32_t count = 7;
  EXPECT_EQ(XQ_CopyDeviceList(&entry, &count), status::Ok);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(entry.Flags, 0xAAu);  // nothing copied
}

}  // namespace
}  // namespace kl80x
