// SPDX-License-Identifier: MIT
// Control transfers and string descriptors as the driver receives them, and the bounds on what
// the driver sends back.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "fake_fixture.h"
#include "registry.h"

namespace kl80x::testing {
namespace {

using bridgelib::ControlTransfer;
using bridgelib::GetStringDescriptor;
using bridgelib::kStringAreaSize;
using bridgelib::SetupPacket;

// Checks the exact bytes that control transfers, string descriptor reads and the firmware version
// query hand to the driver, and how much of the reply gets back to the caller. A test sets up the
// fake device's answer or failure, makes the call, then inspects the logged request through
// RequestsOf. SetUp clears the log after opening, so entry 0 is the test's own request. TearDown
// expects the release to succeed, so a test must leave the handle open.
class TransportTest : public FakePortTest {
 protected:
  void SetUp() override {
    FakePortTest::SetUp();
    port::FakeDevice device;
    device.acceptsHostToDevice = true;
    device.firmwareVersion = 0x00010203;
    path = fake.AddDevice(device);
    handle = OpenAt(0);
    ASSERT_NE(handle, nullptr);
    fake.ClearRequests();
  }
  void TearDown() override {
    EXPECT_EQ(XQ_Release(handle), status::Ok);
    FakePortTest::TearDown();
  }

  std::string path;
  DeviceHandle handle = nullptr;
};

TEST_F(TransportTest, DeviceToHostRequestIsAtLeast522BytesAndCopiesTheAnswerBack) {
  // The packet asks for 4 bytes in both rounds, while the caller's buffer grows to 1000; the
  // request must follow the buffer.
  const SetupPacket readRegister{0xC0, 3, 0x0001, 0x8400, 4};
  for (std::uint32_t length : {4u, 1000u}) {
    SCOPED_TRACE(length);
    fake.ClearRequests();
    // Filled with 0xEE so that a register word that was never copied back cannot pass for the
    // right one.
    std::vector<std::uint8_t> data(length, 0xEE);
    std::uint32_t transferred = 0;
    ASSERT_EQ(ControlTransfer(handle, readRegister, data.data(), length, &transferred), status::Ok);
    const auto requests = RequestsOf(function::ControlRequest);
    ASSERT_EQ(requests.size(), 1u);
    // Both sizes fit 10 bytes plus the data length, with the data counted as at least 512: 4 gives
    // 522 and 1000 gives 1010.
    const std::uint32_t size = length == 4 ? 522 : 1010;
    EXPECT_EQ(requests[0].inSize, size);
    EXPECT_EQ(requests[0].outSize, size);
    const std::vector<std::uint8_t> setup(requests[0].in.begin(), requests[0].in.begin() + 8);
    EXPECT_EQ(setup, (std::vector<std::uint8_t>{0xC0, 0x03, 0x01, 0x00, 0x00, 0x84, 0x04, 0x00}));
    // The register word (bit 25 set) arrives at the start of the caller's data.
    EXPECT_EQ(le::GetU32(data.data()), 1u << 25);
    // The count is the caller's length, so 1000 is reported even though the setup packet asks for
    // 4.
    EXPECT_EQ(transferred, length);
  }
}

TEST_F(TransportTest, HostToDeviceCopiesTheDataInAndNothingBack) {
  std::uint8_t data[4] = {1, 2, 3, 4};
  std::uint32_t transferred = 0;
  // Bit 7 of the first byte gives the direction: clear in 0x40 (host to device), set in 0xC0.
  const SetupPacket write{0x40, 0x22, 0x1234, 0x5678, 4};
  ASSERT_EQ(ControlTransfer(handle, write, data, sizeof data, &transferred), status::Ok);
  const auto requests = RequestsOf(function::ControlRequest);
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_EQ(requests[0].in.size(), 522u);
  // The 16-bit setup fields go out low byte first, 0x1234 as 34 12, and the data follows directly
  // at byte 8.
  EXPECT_EQ(
      std::vector<std::uint8_t>(requests[0].in.begin(), requests[0].in.begin() + 12),
      (std::vector<std::uint8_t>{0x40, 0x22, 0x34, 0x12, 0x78, 0x56, 0x04, 0x00, 1, 2, 3, 4}));
  // The fake's reply clears the data area; none of it may reach the caller.
  EXPECT_EQ(std::vector<std::uint8_t>(data, data + 4), (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(transferred, 4u);
}

TEST_F(TransportTest, FailedTransferTranslatesTheSystemError) {
  // The failure serves one request: the second transfer below meets the chip's stall, not another
  // timeout. Both calls also show that the count pointer may be null.
  fake.FailFunction(function::ControlRequest, port::win32::kSemTimeout);
  std::uint8_t data[4] = {};
  EXPECT_EQ(ControlTransfer(handle, SetupPacket{0xC0, 3, 1, 0x8400, 4}, data, 4, nullptr),
            status::TimedOut);
  // A request the chip stalls (gen failure, 31) is no table entry.
  EXPECT_EQ(ControlTransfer(handle, SetupPacket{0xC0, 0x77, 0, 0, 4}, data, 4, nullptr),
            status::SystemError);
}

TEST_F(TransportTest, StringDescriptorRequestLayout) {
  fake.Modify(path, [&](port::FakeDevice& d) { d.stringDescriptors[3] = Descriptor("SN42"); });
  std::uint8_t area[kStringAreaSize];
  std::memset(area, 0xAB, sizeof area);  // goes out at byte 12 as given
  ASSERT_EQ(GetStringDescriptor(handle, 3, area), status::Ok);
  const auto requests = RequestsOf(function::StringDescriptor);
  ASSERT_EQ(requests.size(), 1u);
  const auto& in = requests[0].in;
  // 12 bytes of header, the 514-byte area and 4 more bytes make 530. The header carries the area's
  // size low byte first: 02 02 is 0x0202, or 514.
  ASSERT_EQ(in.size(), 530u);
  EXPECT_EQ(requests[0].outSize, 530u);
  EXPECT_EQ(std::vector<std::uint8_t>(in.begin(), in.begin() + 12),
            (std::vector<std::uint8_t>{3, 3, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(
      std::all_of(in.begin() + 12, in.begin() + 12 + 514, [](auto b) { return b == 0xAB; }));
  EXPECT_EQ(bridgelib::DescriptorText(area), "SN42");
}

// Two header bytes come off bLength and each character takes two more, with an odd last byte
// dropped: 7 gives (7 - 2) / 2 = 2, and 255 gives 126. Lengths 0 and 1 are shorter than the header
// and must give empty text, not a wrapped-around count.
TEST_F(TransportTest, DescriptorTextFollowsBLengthWithinTheArea) {
  struct Case {
    std::uint8_t bLength;
    std::size_t characters;
  } const cases[] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {7, 2}, {10, 4}, {255, 126}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.bLength));
    // The descriptor as the chip sends it: bLength bytes, units 'a', 'b', 'c', ...
    std::vector<std::uint8_t> d(std::max<std::size_t>(c.bLength, 2), 0);
    // The vector has at least two bytes, so both header writes stay in bounds even for bLength 0
    // and 1.
    d[0] = c.bLength;
    d[1] = 3;
    // Writes whole units only. For bLength 7 these start at 2 and 4, and byte 6 stays 0.
    for (std::size_t i = 2; i + 1 < d.size(); i += 2) {
      d[i] = static_cast<std::uint8_t>('a' + (i / 2 - 1) % 26);
      d[i + 1] = 0x01;  // a high byte: only the low byte counts
    }
    fake.Modify(path, [&](port::FakeDevice& dev) { dev.stringDescriptors[2] = d; });
    std::uint8_t area[kStringAreaSize] = {};
    ASSERT_EQ(GetStringDescriptor(handle, 2, area), status::Ok);
    const std::string text = bridgelib::DescriptorText(area);
    // Must stop the test on a mismatch, since the loop below takes its bound from the text's own
    // size.
    ASSERT_EQ(text.size(), c.characters);
    for (std::size_t i = 0; i < text.size(); ++i)
      EXPECT_EQ(text[i], 'a' + static_cast<int>(i % 26));
  }
}

TEST_F(TransportTest, ShortStringDescriptorReplyLeavesTheZeroedArea) {
  // The reply ends at byte 12, just where the area begins, so no descriptor byte arrives. The call
  // still returns Ok, and a zeroed area reads as empty text because its bLength is 0.
  fake.Modify(path, [](port::FakeDevice& d) { d.replyBytes[function::StringDescriptor] = 12; });
  std::uint8_t area[kStringAreaSize] = {};
  ASSERT_EQ(GetStringDescriptor(handle, 3, area), status::Ok);
  EXPECT_TRUE(std::all_of(area, area + kStringAreaSize, [](auto b) { return b == 0; }));
  EXPECT_EQ(bridgelib::DescriptorText(area), "");
}

TEST_F(TransportTest, FirmwareVersionUsesVendorRequestF1InA14ByteRequest) {
  std::uint32_t version = 0;
  ASSERT_EQ(XQ_GetFirmwareVersion(handle, &version), status::Ok);
  EXPECT_EQ(version, 0x00010203u);
  const auto requests = RequestsOf(function::ControlRequest);
  ASSERT_EQ(requests.size(), 1u);
  // 8 setup bytes, 2 more and 4 of data: this query goes without the 512-byte minimum that
  // ControlTransfer applies.
  EXPECT_EQ(requests[0].outSize, 14u);
  EXPECT_EQ(requests[0].in,
            (std::vector<std::uint8_t>{0xC0, 0xF1, 0, 0, 0, 0, 0x04, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(TransportTest, FirmwareVersionFromAShortReplyIsZeroNotStale) {
  // Eight bytes cover the setup packet but none of the version. The call still succeeds, and must
  // replace the caller's 0xDEADBEEF with 0.
  fake.Modify(path, [](port::FakeDevice& d) { d.replyBytes[function::ControlRequest] = 8; });
  std::uint32_t version = 0xDEADBEEF;
  ASSERT_EQ(XQ_GetFirmwareVersion(handle, &version), status::Ok);
  EXPECT_EQ(version, 0u);
}

TEST_F(TransportTest, FirmwareVersionFailures) {
  EXPECT_EQ(XQ_GetFirmwareVersion(handle, nullptr), status::MissingArgument);
  // This query translates system errors; XQ_GetDriverVersion returns RequestFailed for the same
  // one.
  fake.FailFunction(function::ControlRequest, port::win32::kDeviceNotConnected);
  std::uint32_t version = 0;
  EXPECT_EQ(XQ_GetFirmwareVersion(handle, &version), status::Disconnected);
}

}  // namespace
}  // namespace kl80x::testing
