// SPDX-License-Identifier: MIT
// The device list and XQ_QueryDevices.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>

#include "fake_fixture.h"
#include "registry.h"

namespace kl80x::testing {
namespace {

// The fake, except that the device at `leaves` is unplugged just before it is opened.
class LeavingPort final : public port::DriverPort {
 public:
  LeavingPort(port::FakePort& inner, std::string leaves) : inner_(inner), leaves_(leaves) {}
  // Forwarded unchanged, so the leaving device is still counted and still has its position until
  // the moment Open is called for it.
  bool Enumerate(std::string_view c, std::vector<port::InterfaceEntry>& out) override {
    return inner_.Enumerate(c, out);
  }
  bool InstanceAt(std::string_view c, std::uint32_t position, std::uint32_t& instance) override {
    return inner_.InstanceAt(c, position, instance);
  }
  port::PortHandle Open(const std::string& path) override {
    // The removal goes to the inner fake before the open is forwarded, so the open meets a path
    // that has just vanished. Paths other than `leaves_` open normally.
    if (path == leaves_) inner_.RemoveDevice(path);
    return inner_.Open(path);
  }
  bool IoControl(port::PortHandle h, std::uint32_t code, const void* in, std::uint32_t inSize,
                 void* out, std::uint32_t outSize, std::uint32_t& returned) override {
    return inner_.IoControl(h, code, in, inSize, out, outSize, returned);
  }
  void Close(port::PortHandle h) override { inner_.Close(h); }

 private:
  // A reference, not a copy: the fake has to outlive this wrapper, and a device removed through it
  // stays removed after the wrapper is taken out of use.
  port::FakePort& inner_;
  std::string leaves_;
};

class DeviceListTest : public FakePortTest {
 protected:
  // Runs the two-step protocol: the refresh builds the list and reports its size, then the copy
  // fills an array of exactly that size. The copy call takes no capacity, so the array must be
  // sized from a refresh made by this same thread. The 0xFFFF presets make a count that was never
  // stored stand out.
  std::vector<DeviceListEntry> Refresh() {
    std::uint32_t count = 0xFFFF;
    EXPECT_EQ(XQ_RefreshDeviceList(&count), status::Ok);
    std::vector<DeviceListEntry> entries(count);
    std::uint32_t copied = 0xFFFF;
    EXPECT_EQ(XQ_CopyDeviceList(entries.data(), &copied), status::Ok);
    EXPECT_EQ(copied, count);
    return entries;
  }
};

TEST_F(DeviceListTest, NoBridgeGivesAnEmptyList) {
  EXPECT_TRUE(Refresh().empty());
  // Starts at a nonzero value so that the zero checked below must have been stored by the call.
  std::uint32_t count = 5;
  EXPECT_EQ(XQ_QueryDevices(&count, nullptr, QueryCount), status::Ok);
  EXPECT_EQ(count, 0u);
}

// Covers the two states of a device nobody holds: OpenState 1 when its probe succeeds and 2 when
// it fails. The handle field stays null in the list because the refresh does not keep the device
// open.
TEST_F(DeviceListTest, FreeDeviceIsOpenedProbedAndReleased) {
  port::FakeDevice device;
  device.serialNumber = "SN77";
  device.description = "Bridge";
  device.id = 0x3C5A7A31;
  fake.AddDevice(device);
  // The same struct is changed and added again, so the second device differs from the first only
  // in its failing probe and its USB version.
  device.probeFails = true;
  device.bcdUSB = 0x0210;
  fake.AddDevice(device);

  const auto entries = Refresh();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Flags, Usb3);
  EXPECT_EQ(entries[0].Type, kChipKL801);
  EXPECT_EQ(entries[0].ID, 0x3C5A7A31u);
  EXPECT_EQ(entries[0].OpenState, 1u);
  EXPECT_STREQ(entries[0].SerialNumber, "SN77");
  EXPECT_STREQ(entries[0].Description, "Bridge");
  EXPECT_EQ(entries[0].xqHandle, nullptr);
  EXPECT_EQ(entries[1].Flags, Usb2);
  EXPECT_EQ(entries[1].OpenState, 2u);

  // Each device is released before the next one is opened.
  const auto probes = RequestsOf(function::Probe);
  ASSERT_EQ(probes.size(), 2u);
  // A probe sends four zero bytes as its input.
  EXPECT_EQ(probes[0].in, std::vector<std::uint8_t>(4, 0));
  EXPECT_TRUE(bridgelib::g_openDevices.empty());
}

// The bits follow thresholds, not just the major version: 0x0200 gives no bit, 0x0210 already
// gives Usb2, and both 0x0300 and 0x0320 give Usb3. Entries come back in the order the devices
// were added, so entry i is checked against case i.
TEST_F(DeviceListTest, SpeedBitsFollowBcdUsb) {
  const std::pair<std::uint16_t, std::uint32_t> cases[] = {
      {0x0200, 0}, {0x0210, Usb2}, {0x0300, Usb3}, {0x0320, Usb3}};
  for (auto [bcd, flags] : cases) {
    port::FakeDevice d;
    d.bcdUSB = bcd;
    fake.AddDevice(d);
  }
  const auto entries = Refresh();
  ASSERT_EQ(entries.size(), std::size(cases));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    EXPECT_EQ(entries[i].Flags, cases[i].second);
  }
}

// A device that cannot be opened and has no record in this process still takes up an entry, so the
// positions of the others do not shift. OpenState is 0 and no identity or text is filled in.
TEST_F(DeviceListTest, DeviceHeldElsewhereIsOnlyMarkedOpened) {
  port::FakeDevice held;
  held.heldElsewhere = true;
  fake.AddDevice(held);
  const auto entries = Refresh();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Flags, Opened);
  EXPECT_EQ(entries[0].Type, kUnknownChip);
  EXPECT_EQ(entries[0].ID, 0u);
  EXPECT_EQ(entries[0].OpenState, 0u);
  EXPECT_STREQ(entries[0].SerialNumber, "");
  EXPECT_STREQ(entries[0].Description, "");
  EXPECT_EQ(entries[0].xqHandle, nullptr);
}

// States 3 and 4 are the counterparts of 1 and 2 for a device this process already holds: 3 when
// the probe through the existing handle succeeds, 4 when it fails. The entry carries that handle,
// and the refresh leaves it open, so the test still has to release it.
TEST_F(DeviceListTest, DeviceHeldByThisProcessIsListedThroughItsRecord) {
  port::FakeDevice device;
  device.serialNumber = "MINE";
  const std::string path = fake.AddDevice(device);
  DeviceHandle handle = OpenAt(0);
  ASSERT_NE(handle, nullptr);

  auto entries = Refresh();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Flags, Usb3);  // Opened cleared
  EXPECT_EQ(entries[0].Type, kChipKL801);
  EXPECT_EQ(entries[0].OpenState, 3u);
  EXPECT_STREQ(entries[0].SerialNumber, "MINE");
  EXPECT_EQ(entries[0].xqHandle, handle);

  // Changes the device while it is held, so the second refresh has to probe again and cannot reuse
  // the earlier result.
  fake.Modify(path, [](port::FakeDevice& d) { d.probeFails = true; });
  entries = Refresh();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].OpenState, 4u);
  EXPECT_EQ(XQ_Release(handle), status::Ok);
}

// The open succeeds even though the information request fails, but the entry then has type 0 and a
// null handle. State 4 therefore also covers a device that was never probed, not just one whose
// probe failed.
TEST_F(DeviceListTest, UnidentifiedDeviceHeldHereHasNoOwnerToProbe) {
  port::FakeDevice device;
  device.informationStatus = 7;
  fake.AddDevice(device);
  DeviceHandle handle = OpenAt(0);
  ASSERT_NE(handle, nullptr);
  // Drops the requests logged by the open, so the probe check below sees just what the refresh
  // sent.
  fake.ClearRequests();
  const auto entries = Refresh();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Type, 0u);
  EXPECT_EQ(entries[0].OpenState, 4u);
  EXPECT_EQ(entries[0].xqHandle, nullptr);
  EXPECT_TRUE(RequestsOf(function::Probe).empty());
  EXPECT_EQ(XQ_Release(handle), status::Ok);
}

TEST_F(DeviceListTest, CountChangingBetweenCalls) {
  fake.AddDevice();
  fake.AddDevice();
  EXPECT_EQ(Refresh().size(), 2u);
  const std::string third = fake.AddDevice();
  EXPECT_EQ(Refresh().size(), 3u);

  // The third device goes away after the list was counted, right before its open: the refresh
  // cannot tell what is at its position and reports an empty list.
  LeavingPort leaving(fake, third);
  port::SetActivePort(&leaving);
  std::uint32_t count = 0xFFFF;
  EXPECT_EQ(XQ_RefreshDeviceList(&count), status::Ok);
  EXPECT_EQ(count, 0u);
  std::uint32_t copied = 0xFFFF;
  // A null array is accepted here because there are no entries to write.
  EXPECT_EQ(XQ_CopyDeviceList(nullptr, &copied), status::Ok);
  EXPECT_EQ(copied, 0u);
  // The fixture's fake goes back in before `leaving` is destroyed at the end of the test. Two
  // devices remain, since the removal was made in the fake itself.
  port::SetActivePort(&fake);
  EXPECT_EQ(Refresh().size(), 2u);
}

TEST_F(DeviceListTest, RefreshAndCopyFailures) {
  fake.AddDevice();
  // Fills the list first, so that the failed refresh below has something to discard.
  EXPECT_EQ(Refresh().size(), 1u);
  fake.FailEnumerate(port::win32::kNotEnoughMemory);
  std::uint32_t count = 0xFFFF;
  // A failed enumeration is reported as SystemError even though the port's error was a memory one,
  // and the count is still set to zero.
  EXPECT_EQ(XQ_RefreshDeviceList(&count), status::SystemError);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(XQ_CopyDeviceList(nullptr, &count), status::Ok);
  EXPECT_EQ(count, 0u);  // the old list is gone
  EXPECT_EQ(XQ_RefreshDeviceList(nullptr), status::BadParameter);
  EXPECT_EQ(XQ_CopyDeviceList(nullptr, nullptr), status::BadParameter);
}

// The two pointers change roles with the mode: for QueryCount the first receives the count, for
// QueryByIndex it is the position and the second is the text buffer, and for QueryAll they are the
// buffer array and the count. A null first pointer in the by-index cases is thus position 0, not a
// missing argument.
TEST_F(DeviceListTest, QueryArgumentsAreChecked) {
  fake.AddDevice();
  std::uint32_t count = 0;
  char text[kQueryTextCapacity] = {};
  char* buffers[1] = {text};
  struct Case {
    const char* name;
    void* first;
    void* second;
    std::uint32_t flags;
  } const cases[] = {
      {"no mode", &count, text, QuerySerialNumber},
      {"two modes", &count, text, QueryCount | QueryByIndex | QuerySerialNumber},
      {"all three modes", &count, &count, QueryCount | QueryByIndex | QueryAll},
      {"count without target", nullptr, nullptr, QueryCount},
      {"by index without text flag", nullptr, text, QueryByIndex},
      {"by index without buffer", nullptr, nullptr, QueryByIndex | QuerySerialNumber},
      {"all without buffers", nullptr, &count, QueryAll | QueryDescription},
      {"all without count", buffers, nullptr, QueryAll | QueryDescription},
      {"all without text flag", buffers, &count, QueryAll},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(XQ_QueryDevices(c.first, c.second, c.flags), status::BadParameter);
  }
  // Refused calls leave no device open and do not touch the text buffer.
  EXPECT_EQ(fake.OpenHandles(), 0u);
  EXPECT_STREQ(text, "");
}

// Another thread refreshes between this thread's refresh and its copy, and the list grows: the
// copy must stay inside the array this thread sized by its own count.
TEST_F(DeviceListTest, CopyStaysInsideTheCallersArrayWhenAnotherThreadRefreshedMeanwhile) {
  fake.AddDevice();
  std::uint32_t mine = 0;
  ASSERT_EQ(XQ_RefreshDeviceList(&mine), status::Ok);
  ASSERT_EQ(mine, 1u);
  // Exactly `mine` entries on the heap, so that AddressSanitizer sees any write past them.
  std::unique_ptr<DeviceListEntry[]> entries(new DeviceListEntry[mine]);

  fake.AddDevice();
  fake.AddDevice();
  std::uint32_t theirs = 0;
  // Joined at once, so the order is fixed: the list has grown to three entries before this thread
  // copies, while this thread's own last count is still 1.
  std::thread([&] { EXPECT_EQ(XQ_RefreshDeviceList(&theirs), status::Ok); }).join();
  ASSERT_EQ(theirs, 3u);

  std::uint32_t copied = 99, more = 99;
  // With a capacity of 1 and three entries listed, one is copied and the other two are reported
  // through `more`.
  EXPECT_EQ(XQ_CopyDeviceListN(entries.get(), mine, &copied, &more), status::Ok);
  EXPECT_EQ(copied, 1u);
  EXPECT_EQ(more, 2u);
  EXPECT_EQ(entries[0].Type, kChipKL801);

  // The old entry has no capacity: it is bounded by this thread's own last refresh.
  std::uint32_t count = 99;
  EXPECT_EQ(XQ_CopyDeviceList(entries.get(), &count), status::Ok);
  EXPECT_EQ(count, 1u);

  // Room for everything, and the arguments it refuses.
  DeviceListEntry all[4];
  // The explicit capacity is the limit here, not this thread's last refresh: all three entries
  // arrive although that refresh counted one.
  EXPECT_EQ(XQ_CopyDeviceListN(all, 4, &copied, &more), status::Ok);
  EXPECT_EQ(copied, 3u);
  EXPECT_EQ(more, 0u);
  // A null array is valid with capacity 0, and `more` is optional. A null array with a nonzero
  // capacity, or a null `copied`, is refused.
  EXPECT_EQ(XQ_CopyDeviceListN(nullptr, 0, &copied, nullptr), status::Ok);
  EXPECT_EQ(copied, 0u);
  EXPECT_EQ(XQ_CopyDeviceListN(nullptr, 1, &copied, &more), status::BadParameter);
  EXPECT_EQ(XQ_CopyDeviceListN(all, 4, nullptr, &more), status::BadParameter);
}

TEST_F(DeviceListTest, QueryCountNeedsNoTextFlag) {
  fake.AddDevice();
  fake.AddDevice();
  std::uint32_t count = 0;
  EXPECT_EQ(XQ_QueryDevices(&count, nullptr, QueryCount), status::Ok);
  EXPECT_EQ(count, 2u);
  EXPECT_TRUE(fake.Requests().empty());  // counting opens nothing
}

// When both text flags are given, the serial number wins. A listed device that cannot be opened
// gives OpenFailed, while a position past the end gives NoDevice; the text stays empty in both
// cases.
TEST_F(DeviceListTest, QueryByIndex) {
  port::FakeDevice a, held;
  a.serialNumber = "SERIAL0";
  a.description = "Desc Zero";
  held.heldElsewhere = true;
  fake.AddDevice(a);
  fake.AddDevice(held);

  struct Case {
    std::uintptr_t position;
    std::uint32_t flags;
    BridgeStatus expected;
    const char* text;
  } const cases[] = {
      {0, QuerySerialNumber, status::Ok, "SERIAL0"},
      {0, QueryDescription, status::Ok, "Desc Zero"},
      {0, QuerySerialNumber | QueryDescription, status::Ok, "SERIAL0"},
      {1, QuerySerialNumber, status::OpenFailed, ""},
      {2, QuerySerialNumber, status::NoDevice, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position);
    char text[kQueryTextCapacity] = {};
    EXPECT_EQ(XQ_QueryDevices(const_cast<void*>(PositionArgument(c.position)), text,
                              QueryByIndex | c.flags),
              c.expected);
    EXPECT_STREQ(text, c.text);
  }

  // A failed descriptor read is passed up.
  fake.FailFunction(function::StringDescriptor, port::win32::kSemTimeout);
  char text[kQueryTextCapacity] = {};
  EXPECT_EQ(XQ_QueryDevices(nullptr, text, QueryByIndex | QuerySerialNumber), status::TimedOut);
}

TEST_F(DeviceListTest, QueryByIndexWithNoDevice) {
  char text[kQueryTextCapacity] = {};
  EXPECT_EQ(XQ_QueryDevices(nullptr, text, QueryByIndex | QuerySerialNumber), status::NoDevice);
}

TEST_F(DeviceListTest, QueryAllFillsOneBufferPerDevice) {
  port::FakeDevice d0, held, d2;
  d0.serialNumber = "S0";
  held.heldElsewhere = true;
  // The length byte can say at most 255. Less the two header bytes that leaves 253, which is 126
  // whole UTF-16 units and one odd byte that yields no character.
  d2.stringDescriptors[3] = std::vector<std::uint8_t>(255, 'z');  // the longest text
  d2.stringDescriptors[3][0] = 255;
  d2.stringDescriptors[3][1] = 3;
  fake.AddDevice(d0);
  fake.AddDevice(held);
  fake.AddDevice(d2);

  for (bool zeroForUnopenable : {false, true}) {
    SCOPED_TRACE(zeroForUnopenable);
    char texts[3][kQueryTextCapacity];
    std::memset(texts, 0x55, sizeof texts);  // shows which bytes were written
    char* buffers[3] = {texts[0], texts[1], texts[2]};
    std::uint32_t count = 0;
    const std::uint32_t flags =
        QueryAll | QuerySerialNumber | (zeroForUnopenable ? QueryZeroForUnopenable : 0);
    // One unopenable device does not fail the whole call: the status is Ok and the count includes
    // it, so buffer i still belongs to the device at position i.
    ASSERT_EQ(XQ_QueryDevices(buffers, &count, flags), status::Ok);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(std::string(texts[0], 2), "S0");
    EXPECT_EQ(texts[0][2], 0x55);  // no terminator is written
    // An unopenable device gets a single zero byte by default and four with
    // QueryZeroForUnopenable. The 0x55 just after them shows that nothing more was written.
    const std::size_t zeros = zeroForUnopenable ? 4 : 1;
    for (std::size_t i = 0; i < zeros; ++i) EXPECT_EQ(texts[1][i], 0);
    EXPECT_EQ(texts[1][zeros], 0x55);
    // 'z' at every even byte: the low bytes of 126 units, 'z' + 'z' << 8 each.
    EXPECT_EQ(std::string(texts[2], 126), std::string(126, 'z'));
    EXPECT_EQ(texts[2][126], 0x55);
  }
}

// Unlike QueryCount, which returns Ok for an empty list, QueryAll returns NoDevice, yet it still
// overwrites the preset 9 with zero.
TEST_F(DeviceListTest, QueryAllWithNoDeviceStoresTheCount) {
  char text[kQueryTextCapacity] = {};
  char* buffers[1] = {text};
  std::uint32_t count = 9;
  EXPECT_EQ(XQ_QueryDevices(buffers, &count, QueryAll | QueryDescription), status::NoDevice);
  EXPECT_EQ(count, 0u);
}

}  // namespace
}  // namespace kl80x::testing
