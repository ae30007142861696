// SPDX-License-Identifier: MIT
// Naming a bridge by its device path and device-instance number: the list's identities, the
// open by path or instance that opens that bridge or none, and the status names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fake_fixture.h"

namespace kl80x::testing {
namespace {

// Checks that a bridge keeps its identity, a device path with an instance number, from listing
// through opening to release. The tests put devices on the fixture's fake port, call the XQ_
// functions and compare the answers with the paths the fake handed out. A handle's serial number
// text then shows which bridge an open really reached. The last test needs no device and covers
// the status names alone.
class IdentityTest : public FakePortTest {
 protected:
  std::string Add(const char* serial, std::uint32_t instance) {
    port::FakeDevice d;
    d.serialNumber = serial;
    d.deviceInstance = instance;
    // The returned path is both the key for later changes to this device on the fake and the
    // DevicePath the tests expect.
    return fake.AddDevice(d);
  }
  static std::string SerialOf(DeviceHandle h) {
    char text[kQueryTextCapacity] = {};
    // A failed call is reported here without stopping the test; if nothing was written, the zeroed
    // buffer yields an empty string that matches no expected serial.
    EXPECT_EQ(XQ_GetDescriptorText(h, QuerySerialNumber, text), status::Ok);
    return text;
  }
};

TEST_F(IdentityTest, ARefreshGivesEachEntryItsIdentity) {
  const std::string a = Add("SNA", 1001), b = Add("SNB", 1002), c = Add("SNC", 1003);
  std::uint32_t count = 0;
  ASSERT_EQ(XQ_RefreshDeviceList(&count), status::Ok);
  ASSERT_EQ(count, 3u);

  DeviceListEntry entries[3];
  DeviceIdentity identities[3];
  // The count of entries left over starts at 9, so the 0 below has to be written by the call.
  std::uint32_t copied = 0, more = 9;
  ASSERT_EQ(XQ_CopyDeviceIdentities(entries, identities, 3, &copied, &more), status::Ok);
  EXPECT_EQ(copied, 3u);
  EXPECT_EQ(more, 0u);
  const std::string paths[] = {a, b, c};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(identities[i].DeviceInstance, 1001u + i);
    EXPECT_EQ(identities[i].DevicePath, paths[i]);
    // The serials differ in their third character, so index 1 must show 'B'. This ties entries and
    // identities to one common order.
    EXPECT_EQ(entries[i].SerialNumber[2], "ABC"[i]);
  }
  // Room for one identity without an array, and an array without a place for the copied count, are
  // both answered with BadParameter.
  EXPECT_EQ(XQ_CopyDeviceIdentities(nullptr, nullptr, 1, &copied, nullptr), status::BadParameter);
  EXPECT_EQ(XQ_CopyDeviceIdentities(nullptr, identities, 3, nullptr, nullptr),
            status::BadParameter);
}

// One enumeration, no bridge opened: what a caller needs to pick a bridge and open it by path.
TEST_F(IdentityTest, AnEnumerationGivesTheIdentitiesWithoutOpeningAny) {
  const std::string a = Add("SNA", 1001), b = Add("SNB", 1002), c = Add("SNC", 1003);
  // An open of this bridge would fail, so its complete identity below shows that the enumeration
  // does not depend on opening it.
  fake.Modify(b, [](port::FakeDevice& d) { d.heldElsewhere = true; });
  DeviceIdentity identities[3];
  std::uint32_t copied = 9, more = 9;
  ASSERT_EQ(XQ_EnumerateDeviceIdentities(identities, 3, &copied, &more), status::Ok);
  EXPECT_EQ(copied, 3u);
  EXPECT_EQ(more, 0u);
  const std::string paths[] = {a, b, c};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(identities[i].DeviceInstance, 1001u + i);
    EXPECT_EQ(identities[i].DevicePath, paths[i]);
  }
  EXPECT_TRUE(fake.Requests().empty());
  EXPECT_EQ(fake.OpenHandles(), 0u);

  // Fewer places than bridges: the rest is counted, not copied.
  DeviceIdentity one;
  ASSERT_EQ(XQ_EnumerateDeviceIdentities(&one, 1, &copied, &more), status::Ok);
  EXPECT_EQ(copied, 1u);
  EXPECT_EQ(more, 2u);
  EXPECT_EQ(one.DevicePath, a);
  // A null array is accepted when the capacity is 0, and the count of the rest may be left out.
  ASSERT_EQ(XQ_EnumerateDeviceIdentities(nullptr, 0, &copied, nullptr), status::Ok);
  EXPECT_EQ(copied, 0u);

  EXPECT_EQ(XQ_EnumerateDeviceIdentities(identities, 3, nullptr, &more), status::BadParameter);
  EXPECT_EQ(XQ_EnumerateDeviceIdentities(nullptr, 1, &copied, &more), status::BadParameter);
  fake.FailEnumerate(port::win32::kAccessDenied);
  // Both counts start at 9, so a sum of 0 shows that the failed enumeration cleared them.
  copied = more = 9;
  EXPECT_EQ(XQ_EnumerateDeviceIdentities(identities, 3, &copied, &more), status::SystemError);
  EXPECT_EQ(copied + more, 0u);
}

TEST_F(IdentityTest, OpenByPathOpensThatBridgeOrNone) {
  const std::string a = Add("SNA", 1001), b = Add("SNB", 1002);
  // The first bridge leaves: positions shift, paths do not.
  fake.RemoveDevice(a);
  DeviceHandle h = nullptr;
  // The second bridge now stands at position 0, yet its old path and number still lead to it.
  ASSERT_EQ(XQ_OpenByPath(b.c_str(), 1002, &h), status::Ok);
  EXPECT_EQ(SerialOf(h), "SNB");
  DeviceIdentity id;
  ASSERT_EQ(XQ_GetDeviceIdentity(h, &id), status::Ok);
  EXPECT_EQ(id.DeviceInstance, 1002u);
  EXPECT_EQ(std::string(id.DevicePath), b);
  // The open is exclusive: a second one is refused, not given another bridge.
  DeviceHandle second = nullptr;
  EXPECT_EQ(XQ_OpenByPath(b.c_str(), 1002, &second), status::OpenFailed);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(XQ_Release(h), status::Ok);
  EXPECT_EQ(XQ_GetDeviceIdentity(h, &id), status::UnknownHandle);

  struct Case {
    std::string path;
    std::uint32_t instance;
    BridgeStatus expected;
  };
  // Path and instance must agree: b exists, but not with number 1001. The last path has as many
  // characters as the capacity, which leaves no room for a terminator.
  const Case cases[] = {
      {a, 1001, status::NoDevice},    // gone
      {b, 1001, status::NoDevice},    // another bridge's instance number
      {"", 0, status::BadParameter},  // no path
      {std::string(kDevicePathCapacity, 'x'), 0, status::BadParameter},
  };
  for (const Case& c : cases) {
    DeviceHandle none = nullptr;
    EXPECT_EQ(XQ_OpenByPath(c.path.c_str(), c.instance, &none), c.expected) << c.path;
    EXPECT_EQ(none, nullptr);
  }
  // A null pointer gives MissingArgument, unlike the empty path above, which is a bad value.
  EXPECT_EQ(XQ_OpenByPath(nullptr, 0, &h), status::MissingArgument);
  EXPECT_EQ(XQ_OpenByPath(b.c_str(), 0, nullptr), status::MissingArgument);

  // The bridge is still present, so the answer is OpenFailed and not NoDevice.
  fake.Modify(b, [](port::FakeDevice& d) { d.heldElsewhere = true; });
  EXPECT_EQ(XQ_OpenByPath(b.c_str(), 1002, &h), status::OpenFailed);
}

TEST_F(IdentityTest, OpenByInstanceFindsTheBridgeWhereverItStands) {
  const std::string a = Add("SNA", 1001);
  Add("SNB", 1002);
  DeviceHandle h = nullptr;
  ASSERT_EQ(XQ_OpenByInstance(1002, &h), status::Ok);
  EXPECT_EQ(SerialOf(h), "SNB");
  XQ_Release(h);
  fake.RemoveDevice(a);
  // With the first bridge gone, 1002 moves from position 1 to 0 and the same number still finds
  // it.
  ASSERT_EQ(XQ_OpenByInstance(1002, &h), status::Ok);
  EXPECT_EQ(SerialOf(h), "SNB");
  XQ_Release(h);
  EXPECT_EQ(XQ_OpenByInstance(1001, &h), status::NoDevice);
  // Zero is refused as an argument, while 1001 is a valid number whose bridge has left.
  EXPECT_EQ(XQ_OpenByInstance(0, &h), status::BadParameter);
}

TEST_F(IdentityTest, DescriptorTextAndItsRefusals) {
  Add("SN-7", 1001);
  DeviceHandle h = OpenAt(0);
  char text[kQueryTextCapacity];
  // With no zero byte in the buffer beforehand, the comparison below holds only if the call writes
  // its own terminator.
  std::memset(text, 'x', sizeof text);
  ASSERT_EQ(XQ_GetDescriptorText(h, QueryDescription, text), status::Ok);
  EXPECT_STREQ(text, "TORV SuperSpeed-FIFO Bridge");
  // The selector must name one text: two flags together are refused, and so is 0 below.
  EXPECT_EQ(XQ_GetDescriptorText(h, QuerySerialNumber | QueryDescription, text),
            status::BadParameter);
  EXPECT_EQ(XQ_GetDescriptorText(h, 0, text), status::BadParameter);
  EXPECT_EQ(XQ_GetDescriptorText(h, QuerySerialNumber, nullptr), status::MissingArgument);
  XQ_Release(h);
  EXPECT_EQ(XQ_GetDescriptorText(h, QuerySerialNumber, text), status::UnknownHandle);
}

TEST(StatusNameTest, EveryReturnedStatusHasItsNameAndNoOtherValueHasOne) {
  EXPECT_STREQ(XQ_StatusName(status::Ok), "Ok");
  EXPECT_STREQ(XQ_StatusName(status::NoDevice), "NoDevice");
  EXPECT_STREQ(XQ_StatusName(status::MissingArgument), "MissingArgument");
  EXPECT_STREQ(XQ_StatusName(status::Disconnected), "Disconnected");
  EXPECT_STREQ(XQ_StatusName(status::SystemError), "SystemError");
  int named = 0;
  // Each comparison adds 0 or 1, so the loop counts the named values from 0 to 63. A status added
  // in that range with a name changes the 18 expected below.
  for (BridgeStatus s = 0; s < 64; ++s) named += XQ_StatusName(s) != nullptr;
  EXPECT_EQ(named, 18);
  // The value 7 is a gap inside the scanned range; the next one lies far beyond it.
  EXPECT_EQ(XQ_StatusName(7), nullptr);
  EXPECT_EQ(XQ_StatusName(0xFFFFFFFFu), nullptr);
}

}  // namespace
}  // namespace kl80x::testing
