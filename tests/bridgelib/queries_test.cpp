// SPDX-License-Identifier: MIT
// Configuration transfer and the version and identifier queries on an open device.
#include <gtest/gtest.h>

#include "fake_fixture.h"
#include "registry.h"

namespace kl80x::testing {
namespace {

// Checks the library's XQ_ calls against a device on a fake port: the status each call returns,
// what it does to the caller's record, and the bytes that reach the driver. SetUp opens the device
// and then clears the request log, so a test sees the requests of its own calls alone. The handle
// is shared with TearDown, which releases it and expects Ok; a test that releases it earlier must
// set it to null.
class QueryTest : public FakePortTest {
 protected:
  void SetUp() override {
    FakePortTest::SetUp();
    port::FakeDevice device;
    device.driverVersion = 0x00020007;
    // Stored in serialized form, so that a read can be compared with DefaultConfiguration().
    device.stored = Serialize(DefaultConfiguration());
    path = fake.AddDevice(device);
    handle = OpenAt(0);
    ASSERT_NE(handle, nullptr);
    fake.ClearRequests();
  }
  void TearDown() override {
    if (handle != nullptr) {
      EXPECT_EQ(XQ_Release(handle), status::Ok);
    }
    FakePortTest::TearDown();
  }

  std::string path;
  DeviceHandle handle = nullptr;
};

TEST_F(QueryTest, GetSendsTheRecordAndReceivesTheChipsRecord) {
  ChipConfiguration record{};
  record.VendorID = 0xBEEF;  // the present content goes out as the request
  ASSERT_EQ(XQ_GetChipConfiguration(handle, &record), status::Ok);
  EXPECT_EQ(record, DefaultConfiguration());
  const auto reads = RequestsOf(function::ReadConfiguration);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].outSize, 152u);
  // The reply has overwritten the caller's record by now, so the expected request is built from a
  // second record with the same content.
  ChipConfiguration sent{};
  sent.VendorID = 0xBEEF;
  const auto expected = Serialize(sent);
  EXPECT_EQ(reads[0].in, std::vector<std::uint8_t>(expected.begin(), expected.end()));
}

TEST_F(QueryTest, GetFailures) {
  // A null record is refused before the driver is asked, hence the empty log.
  EXPECT_EQ(XQ_GetChipConfiguration(handle, nullptr), status::MissingArgument);
  EXPECT_TRUE(fake.Requests().empty());
  fake.FailFunction(function::ReadConfiguration, port::win32::kDevNotExist);
  ChipConfiguration record{};
  EXPECT_EQ(XQ_GetChipConfiguration(handle, &record), status::Disconnected);
}

TEST_F(QueryTest, SetClearsBits10And11AndKeepsTheDriversReply) {
  ChipConfiguration record = DefaultConfiguration();
  record.VendorID = 0x1234;
  // 0x0C05 has bits 0, 2, 10 and 11 set; clearing 10 and 11 (0x0C00) leaves 0x0005, both in the
  // caller's record and on the wire.
  record.OptionalFeatureSupport = 0x0C05;
  record.FIFOMode = 2;  // not checked: sent as it is
  ASSERT_EQ(XQ_SetChipConfiguration(handle, &record), status::Ok);
  EXPECT_EQ(record.OptionalFeatureSupport, 0x0005);

  const auto writes = RequestsOf(function::WriteConfiguration);
  ASSERT_EQ(writes.size(), 1u);
  ASSERT_EQ(writes[0].in.size(), 152u);
  EXPECT_EQ(writes[0].outSize, 152u);
  // The field travels low byte first: 0x0005 is 05 at offset 140 and 00 at 141, where an uncleared
  // 0x0C would show.
  EXPECT_EQ(writes[0].in[140], 0x05);
  EXPECT_EQ(writes[0].in[141], 0x00);
  EXPECT_EQ(writes[0].in[138], 2);
  EXPECT_TRUE(RequestsOf(function::EraseConfiguration).empty());
  EXPECT_EQ(Deserialize(fake.Device(path).stored), record);

  // The reply overwrites the caller's record: a driver that answers with a short reply leaves
  // the sent bytes in place, never anything else.
  fake.Modify(path, [](port::FakeDevice& d) { d.replyBytes[function::WriteConfiguration] = 2; });
  // With a reply of two bytes, the other 150 of the record must still hold what was sent.
  ChipConfiguration again = DefaultConfiguration();
  ASSERT_EQ(XQ_SetChipConfiguration(handle, &again), status::Ok);
  EXPECT_EQ(again, DefaultConfiguration());
}

// The record is checked before bits 10 and 11 are cleared. In the other order, a refused record
// would come back as 0x0000 instead of 0x0C00.
TEST_F(QueryTest, RefusedRecordIsNotSentAndKeepsItsBits) {
  ChipConfiguration record = DefaultConfiguration();
  record.FIFOClock = 2;
  record.OptionalFeatureSupport = 0x0C00;
  EXPECT_EQ(XQ_SetChipConfiguration(handle, &record), status::BadParameter);
  EXPECT_EQ(record.OptionalFeatureSupport, 0x0C00);
  // A broken descriptor is refused the same way.
  ChipConfiguration badSerial = DefaultConfiguration();
  // The serial number's descriptor starts at 66; the 2 skips its length and type bytes.
  badSerial.StringDescriptors[66 + 2] = '-';  // first unit of the serial number
  EXPECT_EQ(XQ_SetChipConfiguration(handle, &badSerial), status::BadParameter);
  EXPECT_TRUE(fake.Requests().empty());
}

// Pins the order of steps: the record is checked, its bits are cleared, and only then does the
// handle matter. 0xFFFF without 0x0C00 is 0xF3FF.
TEST_F(QueryTest, ValidRecordOnAnUnknownHandleComesBackWithBitsCleared) {
  ASSERT_EQ(XQ_Release(handle), status::Ok);
  ChipConfiguration record = DefaultConfiguration();
  record.OptionalFeatureSupport = 0xFFFF;
  EXPECT_EQ(XQ_SetChipConfiguration(handle, &record), status::UnknownHandle);
  EXPECT_EQ(record.OptionalFeatureSupport, 0xF3FF);
  // Set to null only now, because the call above needs the released value; TearDown then skips its
  // own release.
  handle = nullptr;
  EXPECT_TRUE(fake.Requests().empty());
}

TEST_F(QueryTest, EraseSends152ZeroBytesWithTheEraseRequest) {
  // A null record selects erasing, whereas XQ_GetChipConfiguration answers null with
  // MissingArgument.
  ASSERT_EQ(XQ_SetChipConfiguration(handle, nullptr), status::Ok);
  EXPECT_TRUE(RequestsOf(function::WriteConfiguration).empty());
  const auto erases = RequestsOf(function::EraseConfiguration);
  ASSERT_EQ(erases.size(), 1u);
  EXPECT_EQ(erases[0].in, std::vector<std::uint8_t>(152, 0));
  EXPECT_EQ(erases[0].outSize, 152u);
  EXPECT_EQ(fake.Device(path).stored, ChipConfigurationBytes{});

  // Erasing translates system errors too: a semaphore timeout becomes TimedOut.
  fake.FailFunction(function::EraseConfiguration, port::win32::kSemTimeout);
  EXPECT_EQ(XQ_SetChipConfiguration(handle, nullptr), status::TimedOut);
}

TEST_F(QueryTest, DriverVersion) {
  std::uint32_t version = 0;
  ASSERT_EQ(XQ_GetDriverVersion(handle, &version), status::Ok);
  EXPECT_EQ(version, 0x00020007u);
  const auto asked = RequestsOf(function::DriverVersion);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].inSize, 0u);
  EXPECT_EQ(asked[0].outSize, 4u);
  EXPECT_EQ(XQ_GetDriverVersion(handle, nullptr), status::BadParameter);
  // A refusal is passed up untranslated, whatever the system error.
  for (std::uint32_t error : {port::win32::kDeviceNotConnected, port::win32::kInvalidHandle,
                              port::win32::kAccessDenied, port::win32::kSemTimeout}) {
    SCOPED_TRACE(error);
    fake.FailFunction(function::DriverVersion, error);
    // The same kSemTimeout that gives TimedOut when erasing gives RequestFailed here.
    EXPECT_EQ(XQ_GetDriverVersion(handle, &version), status::RequestFailed);
  }
}

TEST_F(QueryTest, LibraryVersionNeedsNoDevice) {
  ASSERT_EQ(XQ_Release(handle), status::Ok);
  handle = nullptr;
  // With the handle released and the device gone, the answer can come from the library alone.
  fake.RemoveDevice(path);
  std::uint32_t version = 0;
  EXPECT_EQ(XQ_GetLibraryVersion(&version), status::Ok);
  EXPECT_EQ(version, 0x01030008u);
  EXPECT_EQ(XQ_GetLibraryVersion(nullptr), status::BadParameter);
}

TEST_F(QueryTest, VidPidEachOptional) {
  std::uint16_t vid = 0, pid = 0;
  ASSERT_EQ(XQ_GetVIDPID(handle, nullptr, &pid), status::Ok);
  EXPECT_EQ(pid, 0x7A31);
  ASSERT_EQ(XQ_GetVIDPID(handle, &vid, nullptr), status::Ok);
  EXPECT_EQ(vid, 0x3C5A);
  EXPECT_EQ(XQ_GetVIDPID(handle, nullptr, nullptr), status::MissingArgument);
  // SetUp cleared the log after opening, so an empty log shows that neither successful call asked
  // the driver again.
  EXPECT_TRUE(fake.Requests().empty());  // learned at open
}

}  // namespace
}  // namespace kl80x::testing
