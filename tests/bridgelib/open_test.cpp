// SPDX-License-Identifier: MIT
// XQ_Open in its modes, identification, link speed, release, and the handle checks of every
// per-device entry.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "fake_fixture.h"
#include "registry.h"

namespace kl80x::testing {
namespace {

using OpenTest = FakePortTest;

// The open record behind a handle (null once released).
bridgelib::RecordRef Record(DeviceHandle handle) {
  // The lookup runs anew on each call, so a test sees the record as it is now, including fields
  // the XQ_ functions do not return.
  return bridgelib::FindOpenDevice(handle);
}

TEST_F(OpenTest, IdentificationFillsTheRecord) {
  port::FakeDevice device;
  // The ID joins both USB numbers: the upper half 0x3C5A is read back as the vendor ID and the
  // lower half 0x7A31 as the product ID.
  device.id = 0x3C5A7A31;
  device.serialNumber = "SN0001";
  device.description = "Bridge A";
  fake.AddDevice(device);
  DeviceHandle handle = OpenAt(0);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(Record(handle)->ChipType, kChipKL801);
  EXPECT_EQ(Record(handle)->ID, 0x3C5A7A31u);
  EXPECT_STREQ(Record(handle)->SerialNumber, "SN0001");
  EXPECT_STREQ(Record(handle)->Description, "Bridge A");
  // Owner is set to the handle when identification succeeds; the failure test below expects null
  // here.
  EXPECT_EQ(Record(handle)->Owner, handle);
  EXPECT_EQ(Record(handle)->MaxPacketSize, 1024);
  std::uint16_t vid = 0, pid = 0;
  EXPECT_EQ(XQ_GetVIDPID(handle, &vid, &pid), status::Ok);
  EXPECT_EQ(vid, 0x3C5A);
  EXPECT_EQ(pid, 0x7A31);

  // The DeviceInformation request: 96 bytes, 17 in the first word, the rest zero; then
  // ConfirmOpen with no data.
  const auto info = RequestsOf(function::DeviceInformation);
  ASSERT_EQ(info.size(), 1u);
  // Comparing all 96 bytes also catches stray data after the first word. In little-endian order 17
  // takes the lowest byte, so bytes 1 to 3 stay 0.
  std::vector<std::uint8_t> expected(96, 0);
  expected[0] = 17;
  EXPECT_EQ(info[0].in, expected);
  EXPECT_EQ(info[0].outSize, 96u);
  const auto confirm = RequestsOf(function::ConfirmOpen);
  ASSERT_EQ(confirm.size(), 1u);
  EXPECT_EQ(confirm[0].inSize, 0u);
  EXPECT_EQ(confirm[0].outSize, 0u);
  EXPECT_EQ(XQ_Release(handle), status::Ok);
}

// The first two rows set the register against idProduct, so the result tells which source was
// used. The word ~(1u << 25) sets all bits but 25, which shows that the others do not make the
// chip a KL801.
TEST_F(OpenTest, ChipVariantFromTheRegisterWordElseFromIdProduct) {
  struct Case {
    const char* name;
    bool registerReadable;
    std::uint32_t registerWord;
    std::uint16_t idProduct;
    bool descriptorFails;
    std::uint32_t expected;
  } const cases[] = {
      {"bit 25 set wins over idProduct 7A30", true, 1u << 25, 0x7A30, false, kChipKL801},
      {"bit 25 clear wins over idProduct 7A31", true, ~(1u << 25), 0x7A31, false, kChipKL800},
      {"no register: idProduct 7A31", false, 0, 0x7A31, false, kChipKL801},
      {"no register: idProduct 7A30", false, 0, 0x7A30, false, kChipKL800},
      {"no register: other idProduct", false, 0, 0x1234, false, kUnknownChip},
      {"no register, no descriptor", false, 0, 0x7A31, true, kUnknownChip},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new port for each case starts with an empty request log, which the descriptor count below
    // relies on.
    port::FakePort local;
    port::SetActivePort(&local);
    port::FakeDevice device;
    device.registerReadable = c.registerReadable;
    device.registerWord = c.registerWord;
    device.idProduct = c.idProduct;
    local.AddDevice(device);
    if (c.descriptorFails) local.FailFunction(function::DeviceDescriptor, 31, -1);
    DeviceHandle handle = OpenAt(0);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(Record(handle)->ChipType, c.expected);
    // The descriptor is consulted for the variant only when the register cannot be read.
    const auto all = local.Requests();
    const auto descriptors = std::count_if(all.begin(), all.end(), [](const auto& r) {
      return r.function == function::DeviceDescriptor;
    });
    // One descriptor read takes place in either case, as the packet size comes from bcdUSB. An
    // unreadable register adds a second read for idProduct, and a read that fails is counted too.
    EXPECT_EQ(descriptors, c.registerReadable ? 1 : 2);
    EXPECT_EQ(XQ_Release(handle), status::Ok);
    // The local port ends with this round, so the fixture's port has to be active again before
    // that.
    port::SetActivePort(&fake);
  }
}

// Identification can fail in two ways: the reply arrives with a non-zero status word, or the
// request itself fails. Neither may stop the open; the record just stays empty.
TEST_F(OpenTest, FailedIdentificationStillOpensWithZeroIdentity) {
  for (bool requestFails : {false, true}) {
    SCOPED_TRACE(requestFails);
    port::FakePort local;
    port::SetActivePort(&local);
    port::FakeDevice device;
    // When the request is to fail, the status word stays 0, so the two causes are tested apart.
    device.informationStatus = requestFails ? 0 : 1;
    local.AddDevice(device);
    if (requestFails) local.FailFunction(function::DeviceInformation, 31);
    DeviceHandle handle = OpenAt(0);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(Record(handle)->ChipType, 0u);
    EXPECT_EQ(Record(handle)->ID, 0u);
    EXPECT_STREQ(Record(handle)->SerialNumber, "");
    EXPECT_STREQ(Record(handle)->Description, "");
    EXPECT_EQ(Record(handle)->Owner, nullptr);
    // Starting from 0xFFFF shows that the call writes zeros, and returns Ok, for a bridge without
    // an identity.
    std::uint16_t vid = 0xFFFF, pid = 0xFFFF;
    EXPECT_EQ(XQ_GetVIDPID(handle, &vid, &pid), status::Ok);
    EXPECT_EQ(vid, 0);
    EXPECT_EQ(pid, 0);
    EXPECT_EQ(XQ_Release(handle), status::Ok);
    port::SetActivePort(&fake);
  }
}

// The driver's texts are fixed fields that need not be terminated; a reply may also be short.
TEST_F(OpenTest, DriverTextsAreBoundedByTheirFields) {
  port::FakeDevice unterminated;
  // Both fields are filled to their last byte. The record keeps one place for the terminator, so
  // 16 characters become 15 and 32 become 31.
  unterminated.rawSerialNumber = std::vector<std::uint8_t>(16, 'S');
  unterminated.rawDescription = std::vector<std::uint8_t>(32, 'D');
  fake.AddDevice(unterminated);
  port::FakeDevice shortReply;
  shortReply.replyBytes[function::DeviceInformation] = 8;  // status word and nothing more
  fake.AddDevice(shortReply);

  DeviceHandle handle = OpenAt(0);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(std::string(Record(handle)->SerialNumber), std::string(15, 'S'));
  EXPECT_EQ(std::string(Record(handle)->Description), std::string(31, 'D'));
  EXPECT_EQ(XQ_Release(handle), status::Ok);

  handle = OpenAt(1);
  ASSERT_NE(handle, nullptr);
  // The reply reports success but ends before the ID and the texts, so these must read as zero and
  // empty.
  EXPECT_EQ(Record(handle)->ID, 0u);
  EXPECT_STREQ(Record(handle)->SerialNumber, "");
  EXPECT_STREQ(Record(handle)->Description, "");
  EXPECT_EQ(XQ_Release(handle), status::Ok);

  // The device list carries the same bounded texts.
  std::uint32_t count = 0;
  // Both handles are released by now, which matters because a refresh opens the bridges itself and
  // opens are exclusive.
  ASSERT_EQ(XQ_RefreshDeviceList(&count), status::Ok);
  ASSERT_EQ(count, 2u);
  DeviceListEntry entries[2];
  ASSERT_EQ(XQ_CopyDeviceList(entries, &count), status::Ok);
  EXPECT_EQ(std::string(entries[0].SerialNumber), std::string(15, 'S'));
  EXPECT_EQ(std::string(entries[0].Description), std::string(31, 'D'));
}

TEST_F(OpenTest, MaxPacketSizeFromBcdUsb) {
  // The values sit at the steps of the rule: 0x0200 still gives 64 while 0x0210 gives 512, and
  // 0x0300 is where 1024 begins.
  const std::pair<std::uint16_t, std::uint16_t> cases[] = {
      {0x0110, 64}, {0x0200, 64}, {0x0210, 512}, {0x0250, 512}, {0x0300, 1024}, {0x0320, 1024}};
  for (auto [bcd, size] : cases) {
    port::FakeDevice d;
    d.bcdUSB = bcd;
    fake.AddDevice(d);
  }
  // Devices were added in table order, so position i belongs to cases[i].
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].first);
    DeviceHandle handle = OpenAt(i);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(Record(handle)->MaxPacketSize, cases[i].second);
    EXPECT_EQ(XQ_Release(handle), status::Ok);
  }
  // An unreadable descriptor leaves the size 0.
  fake.FailFunction(function::DeviceDescriptor, 31, -1);
  // Position 0 gave 64 in the loop above, so a 0 here comes from the failed descriptor read. The
  // open itself still succeeds.
  DeviceHandle handle = OpenAt(0);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(Record(handle)->MaxPacketSize, 0);
  EXPECT_EQ(XQ_Release(handle), status::Ok);
}

TEST_F(OpenTest, PositionalModes) {
  DeviceHandle handle = nullptr;
  // On an empty port both positional modes report NoDevice and leave the handle null.
  EXPECT_EQ(XQ_Open(PositionArgument(0), OpenByIndex, &handle), status::NoDevice);
  EXPECT_EQ(XQ_Open(nullptr, OpenFirst, &handle), status::NoDevice);
  EXPECT_EQ(handle, nullptr);

  port::FakeDevice first, second;
  first.serialNumber = "FIRST";
  second.serialNumber = "SECOND";
  fake.AddDevice(first);
  fake.AddDevice(second);

  ASSERT_EQ(XQ_Open(PositionArgument(1), OpenByIndex, &handle), status::Ok);
  EXPECT_STREQ(Record(handle)->SerialNumber, "SECOND");
  EXPECT_EQ(XQ_Release(handle), status::Ok);
  ASSERT_EQ(XQ_Open(PositionArgument(1), OpenFirst, &handle), status::Ok);  // first ignored
  EXPECT_STREQ(Record(handle)->SerialNumber, "FIRST");
  EXPECT_EQ(XQ_Release(handle), status::Ok);
  // Positions count from 0, so with two devices position 2 is the first one past the end.
  EXPECT_EQ(XQ_Open(PositionArgument(2), OpenByIndex, &handle), status::NoDevice);
  EXPECT_EQ(XQ_Open(PositionArgument(0), OpenByIndex, nullptr), status::MissingArgument);
}

TEST_F(OpenTest, ModesWithoutAnOpenFlagAreRefusedBeforeAnythingIsAsked) {
  fake.AddDevice();
  // A device is present at position 0, so the refusal can come only from the flags.
  for (std::uint32_t flags : {0u, 4u, 32u, 0x80000000u}) {
    SCOPED_TRACE(flags);
    DeviceHandle handle = nullptr;
    EXPECT_EQ(XQ_Open(PositionArgument(0), flags, &handle), status::BadParameter);
    EXPECT_EQ(handle, nullptr);
  }
  // An empty log shows that the flags were checked before any request went to the bridge.
  EXPECT_TRUE(fake.Requests().empty());
}

TEST_F(OpenTest, NameModesMatchExactlyAndCaseSensitively) {
  port::FakeDevice a, b, blank;
  a.serialNumber = "ABC123";
  a.description = "Bridge One";
  b.serialNumber = "XYZ789";
  b.description = "Bridge Two";
  // This serial is what the information request returns, while the string descriptors below are
  // empty. An empty name that opens "unused" therefore shows that names are matched against the
  // descriptors.
  blank.serialNumber = "unused";
  // A string descriptor starts with its length and the type 3. Length 2 covers just these two
  // bytes, so no characters follow.
  blank.stringDescriptors[3] = {2, 3};  // an empty serial number
  blank.stringDescriptors[2] = {1, 3};  // bLength below 2: empty as well
  fake.AddDevice(a);
  fake.AddDevice(b);
  fake.AddDevice(blank);

  // "ABC" is shorter and "ABC1234" longer than the stored "ABC123", and both must miss, so neither
  // a prefix match nor a cut-off comparison would pass. The serial column is null where no device
  // may be opened.
  struct Case {
    const char* name;
    std::uint32_t flags;
    BridgeStatus expected;
    const char* openedSerial;  // the device opened, by its information serial
  } const cases[] = {
      {"XYZ789", OpenBySerialNumber, status::Ok, "XYZ789"},
      {"ABC123", OpenBySerialNumber, status::Ok, "ABC123"},
      {"abc123", OpenBySerialNumber, status::NoDevice, nullptr},
      {"ABC", OpenBySerialNumber, status::NoDevice, nullptr},
      {"ABC1234", OpenBySerialNumber, status::NoDevice, nullptr},
      {"", OpenBySerialNumber, status::Ok, "unused"},
      {"Bridge Two", OpenByDescription, status::Ok, "XYZ789"},
      {"bridge two", OpenByDescription, status::NoDevice, nullptr},
      {"", OpenByDescription, status::Ok, "unused"},
      // Both name flags: the serial number is matched.
      {"ABC123", OpenBySerialNumber | OpenByDescription, status::Ok, "ABC123"},
      {"Bridge One", OpenBySerialNumber | OpenByDescription, status::NoDevice, nullptr},
      // A name flag wins over the positional ones: 9 opens by serial number.
      {"XYZ789", OpenBySerialNumber | OpenFirst, status::Ok, "XYZ789"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " / " + std::to_string(c.flags));
    DeviceHandle handle = nullptr;
    EXPECT_EQ(XQ_Open(c.name, c.flags, &handle), c.expected);
    if (c.openedSerial == nullptr) {
      EXPECT_EQ(handle, nullptr);
      EXPECT_EQ(fake.OpenHandles(), 0u);  // every candidate was released
      continue;
    }
    ASSERT_NE(handle, nullptr);
    EXPECT_STREQ(Record(handle)->SerialNumber, c.openedSerial);
    // Candidates tried before the match must have been closed, which leaves the matched bridge as
    // the one open handle.
    EXPECT_EQ(fake.OpenHandles(), 1u);
    EXPECT_EQ(XQ_Release(handle), status::Ok);
  }
}

TEST_F(OpenTest, NameModeReportsTheLastPositionsStatus) {
  port::FakeDevice free, held;
  free.serialNumber = "FREE1";
  held.heldElsewhere = true;
  fake.AddDevice(free);
  fake.AddDevice(held);
  DeviceHandle handle = nullptr;
  // The search goes on past a mismatch. Position 0 gives NoDevice and position 1, held elsewhere,
  // gives OpenFailed; the later status is returned.
  EXPECT_EQ(XQ_Open("NOPE", OpenBySerialNumber, &handle), status::OpenFailed);
  EXPECT_EQ(handle, nullptr);
  // The held device comes first: the last position is a mismatch.
  port::FakePort reordered;
  port::SetActivePort(&reordered);
  reordered.AddDevice(held);
  reordered.AddDevice(free);
  EXPECT_EQ(XQ_Open("NOPE", OpenBySerialNumber, &handle), status::NoDevice);
  // A bridge that cannot be opened does not end the search: the held one at position 0 is passed
  // over and position 1 matches.
  EXPECT_EQ(XQ_Open("FREE1", OpenBySerialNumber, &handle), status::Ok);
  EXPECT_EQ(XQ_Release(handle), status::Ok);
  EXPECT_EQ(XQ_Open(nullptr, OpenBySerialNumber, &handle), status::MissingArgument);
  EXPECT_EQ(reordered.OpenHandles(), 0u);
  port::SetActivePort(&fake);
}

TEST_F(OpenTest, OpenFailures) {
  port::FakeDevice held;
  held.heldElsewhere = true;
  fake.AddDevice(held);
  DeviceHandle handle = nullptr;
  // The device is found but held elsewhere, so the result is OpenFailed rather than NoDevice.
  EXPECT_EQ(XQ_Open(PositionArgument(0), OpenByIndex, &handle), status::OpenFailed);
  EXPECT_EQ(handle, nullptr);

  // A refused ConfirmOpen releases the record and reports the translated error.
  port::FakePort other;
  port::SetActivePort(&other);
  other.AddDevice();
  // ConfirmOpen comes after the port handle is open, so a failure here has to undo both the port
  // handle and the table entry, as the checks below require.
  other.FailFunction(function::ConfirmOpen, port::win32::kDeviceNotConnected);
  EXPECT_EQ(XQ_Open(PositionArgument(0), OpenByIndex, &handle), status::Disconnected);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(other.OpenHandles(), 0u);
  EXPECT_TRUE(bridgelib::g_openDevices.empty());

  // A device that is already open here cannot be opened a second time.
  ASSERT_EQ(XQ_Open(PositionArgument(0), OpenByIndex, &handle), status::Ok);
  DeviceHandle second = nullptr;
  EXPECT_EQ(XQ_Open(PositionArgument(0), OpenByIndex, &second), status::OpenFailed);
  EXPECT_EQ(XQ_Release(handle), status::Ok);
  port::SetActivePort(&fake);
}

TEST_F(OpenTest, ReleasingTwiceReportsUnknownHandle) {
  fake.AddDevice();
  DeviceHandle handle = OpenAt(0);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(XQ_Release(handle), status::Ok);
  EXPECT_EQ(XQ_Release(handle), status::UnknownHandle);
  // A null handle gets the same answer as one already released.
  EXPECT_EQ(XQ_Release(nullptr), status::UnknownHandle);
}

// Every per-device entry checks its handle before it sends anything.
TEST_F(OpenTest, EntriesOnAReleasedHandleSendNothing) {
  fake.AddDevice();
  fake.AddDevice();
  DeviceHandle released = OpenAt(0);
  ASSERT_NE(released, nullptr);
  ASSERT_EQ(XQ_Release(released), status::Ok);
  // The next open must not bring the released value back to life for another bridge.
  DeviceHandle stillOpen = OpenAt(1);
  ASSERT_NE(stillOpen, nullptr);
  EXPECT_NE(stillOpen, released);
  int neverOpened = 0;
  // The address of a local variable gives a handle that is not null and that no open ever
  // returned.
  const DeviceHandle neverOpenedHandle = reinterpret_cast<DeviceHandle>(&neverOpened);

  using Entry = std::function<BridgeStatus(DeviceHandle)>;
  // Each entry gets usable arguments besides the handle, apart from the null configuration in
  // "Erase", so UnknownHandle shows that the handle check comes first. A new per-device function
  // needs a row here to be covered.
  const std::pair<const char*, Entry> entries[] = {
      {"GetChipConfiguration",
       [](DeviceHandle h) {
         ChipConfiguration r{};
         return XQ_GetChipConfiguration(h, &r);
       }},
      {"SetChipConfiguration",
       [](DeviceHandle h) {
         ChipConfiguration r = DefaultConfiguration();
         return XQ_SetChipConfiguration(h, &r);
       }},
      {"Erase", [](DeviceHandle h) { return XQ_SetChipConfiguration(h, nullptr); }},
      {"GetDriverVersion",
       [](DeviceHandle h) {
         std::uint32_t v = 0;
         return XQ_GetDriverVersion(h, &v);
       }},
      {"GetFirmwareVersion",
       [](DeviceHandle h) {
         std::uint32_t v = 0;
         return XQ_GetFirmwareVersion(h, &v);
       }},
      {"GetVIDPID",
       [](DeviceHandle h) {
         std::uint16_t vid = 0, pid = 0;
         return XQ_GetVIDPID(h, &vid, &pid);
       }},
      {"Release", [](DeviceHandle h) { return XQ_Release(h); }},
      {"ControlTransfer",
       [](DeviceHandle h) {
         std::uint8_t data[4] = {};
         return bridgelib::ControlTransfer(h, {0xC0, 0xF1, 0, 0, 4}, data, 4, nullptr);
       }},
      {"GetStringDescriptor",
       [](DeviceHandle h) {
         std::uint8_t area[bridgelib::kStringAreaSize] = {};
         return bridgelib::GetStringDescriptor(h, 3, area);
       }},
      {"SendRequest",
       [](DeviceHandle h) {
         return bridgelib::SendRequest(h, bridgelib::RequestCode(158), nullptr, 0, nullptr, 0,
                                       nullptr);
       }},
  };
  // The opens above sent requests of their own; without this the final check for an empty log
  // would fail.
  fake.ClearRequests();
  // Ten entries with three bad handles make 30 calls, and none may reach the port.
  for (DeviceHandle handle : {released, DeviceHandle{nullptr}, neverOpenedHandle}) {
    for (const auto& [name, entry] : entries) {
      SCOPED_TRACE(name);
      EXPECT_EQ(entry(handle), status::UnknownHandle);
    }
  }
  EXPECT_TRUE(fake.Requests().empty());
  // The refused calls must not have disturbed the other bridge, whose handle is still valid.
  EXPECT_EQ(XQ_Release(stillOpen), status::Ok);
}

// Counts the device-set scans that reach the port.
class CountingPort final : public port::DriverPort {
 public:
  // The wrapped port is kept by reference and not owned, so it must outlive this object.
  explicit CountingPort(port::DriverPort& inner) : inner_(inner) {}
  bool Enumerate(std::string_view c, std::vector<port::InterfaceEntry>& out) override {
    // Both Enumerate and InstanceAt count as scans, so looking up the instance number separately
    // from the path would show up as a second one. The other calls pass through uncounted.
    ++scans;
    return inner_.Enumerate(c, out);
  }
  bool InstanceAt(std::string_view c, std::uint32_t position, std::uint32_t& instance) override {
    ++scans;
    return inner_.InstanceAt(c, position, instance);
  }
  port::PortHandle Open(const std::string& path) override { return inner_.Open(path); }
  bool IoControl(port::PortHandle h, std::uint32_t code, const void* in, std::uint32_t inSize,
                 void* out, std::uint32_t outSize, std::uint32_t& returned) override {
    return inner_.IoControl(h, code, in, inSize, out, outSize, returned);
  }
  void Close(port::PortHandle h) override { inner_.Close(h); }
  // Public so that a test can reset it between two measured steps.
  int scans = 0;

 private:
  port::DriverPort& inner_;
};

// The scan that finds the path also gives the instance number: one scan per open, and a
// refresh opens each bridge at the path its one scan gave.
TEST_F(OpenTest, EachOpenScansTheDeviceSetOnce) {
  port::FakeDevice d;
  // A number chosen for the first device alone lets the check below tell that the record took it
  // from the scan.
  d.deviceInstance = 4242;
  fake.AddDevice(d);
  fake.AddDevice();
  fake.AddDevice();
  // The wrapper forwards to the fixture's port, so the three devices added there are the ones it
  // sees.
  CountingPort counting(fake);
  port::SetActivePort(&counting);
  DeviceHandle handle = nullptr;
  ASSERT_EQ(XQ_Open(PositionArgument(0), OpenByIndex, &handle), status::Ok);
  EXPECT_EQ(counting.scans, 1);
  EXPECT_EQ(Record(handle)->DeviceInstance, 4242u) << "the instance number comes with the path";
  EXPECT_EQ(XQ_Release(handle), status::Ok);

  // Starting again at 0 measures the refresh alone. Three bridges must still cost one scan, not
  // one each.
  counting.scans = 0;
  std::uint32_t count = 0;
  ASSERT_EQ(XQ_RefreshDeviceList(&count), status::Ok);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(counting.scans, 1);
  // The wrapper is local to this test, so the fixture's port must be active again before it goes.
  port::SetActivePort(&fake);
}

TEST_F(OpenTest, HandlesAreNeverGivenOutTwice) {
  fake.AddDevice();
  // The set keeps the values of released handles, so a repeat makes insert report false.
  std::set<DeviceHandle> seen;
  // Each round frees the handle before the next open of the same bridge, which is when a value
  // taken from a reused memory address would be likely to return.
  for (int i = 0; i < 50; ++i) {
    DeviceHandle handle = OpenAt(0);
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(seen.insert(handle).second) << "handle " << handle << " came back at open " << i;
    ASSERT_EQ(XQ_Release(handle), status::Ok);
  }
}

}  // namespace
}  // namespace kl80x::testing
