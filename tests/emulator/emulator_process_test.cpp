// SPDX-License-Identifier: MIT
// A real emulator process in a private device and state directory, reached through the
// emulated port: persistence, restarts, exclusive open, faults and its own robustness.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "harness.h"
#include "kl80x/log/format.h"
#include "kl80x/port/emulated_port.h"
#include "kl80x/port/emulator_lock.h"
#include "kl80x/port/wire.h"
#include "kl80x/test/scoped_env.h"
#include "kl80x/test/spawn.h"

namespace kl80x::test {
namespace {

using namespace std::chrono_literals;
using port::DriverPort;
using port::kInvalidPortHandle;
using port::PortHandle;
namespace win32 = port::win32;

// Runs the emulator as a separate process and reaches it by three ways: the emulated port, control
// commands, and raw Unix sockets for frames the port would not send. A test gets a fresh root
// directory and starts the emulator itself, often with a short restart time. A write or erase
// through the port restarts the bridge, so the usual path is to open, write, close, wait for its
// entry to return and open again. The state directory outlives Stop, which lets a test start the
// emulator again on the same flash files or alter them in between.
class EmulatorProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(EmulatorPath().empty()) << "KL80X_EMULATOR is not set";
    emu_ = std::make_unique<EmulatorProcess>(root_.Path());
    // Made before the emulator runs, and kept when a test stops and restarts it on the same
    // directory.
    port_ = port::MakeEmulatedPort({emu_->DeviceDir(), 3000ms});
  }

  // The position counts the entries present now and is not a slot number: with slot 0 unplugged,
  // position 0 is slot 1. A position past the end gives the same invalid handle as a refused open.
  PortHandle OpenAt(std::size_t position) {
    const auto entries = Entries(*port_);
    if (position >= entries.size()) return kInvalidPortHandle;
    return port_->Open(entries[position].devicePath);
  }

  // Waits for exactly n entries and returns false when WaitUntil gives up, so the result has to be
  // checked.
  bool WaitForEntries(std::size_t n) {
    return WaitUntil([&] { return Entries(*port_).size() == n; });
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value; a failed read is
  // recorded and the test goes on.
  ChipConfiguration ReadRecord(PortHandle h) {
    const Reply r = ReadConfiguration(*port_, h);
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.bytesReturned, 152u);
    return Deserialize(std::span<const std::uint8_t, 152>(r.data.data(), 152));
  }

  // Writes (or, with no record, erases) and waits until the bridge is back.
  void WriteAndAwaitRestart(const ChipConfiguration* record) {
    const PortHandle h = OpenAt(0);
    ASSERT_NE(h, kInvalidPortHandle);
    // Both requests restart the bridge. A failed ASSERT leaves only this helper, not the test that
    // called it.
    const Reply r = record ? WriteConfiguration(*port_, h, *record) : EraseConfiguration(*port_, h);
    ASSERT_TRUE(r.ok) << r.error;
    port_->Close(h);
    // The old entry has already left when the reply arrives, so one entry here means that the
    // bridge is back. This fits an emulator with a single bridge.
    ASSERT_TRUE(WaitForEntries(1));
  }

  // Turns the hex text of a dump back into bytes, skipping blanks and line ends. From "0A FF" it
  // reads "0A" as 10, passes the blank and reads "FF" as 255. The count check at the end tells a
  // flash full of zeros from a dump that printed nothing.
  ChipConfigurationBytes Dump(std::uint32_t slot) {
    const CommandResult d = emu_->Ctl({"dump", std::to_string(slot)});
    EXPECT_EQ(d.exitCode, 0) << d.err;
    ChipConfigurationBytes bytes{};
    std::size_t n = 0;
    for (std::size_t i = 0; i + 1 < d.out.size() && n < bytes.size();) {
      if (d.out[i] == ' ' || d.out[i] == '\n') {
        ++i;
        continue;
      }
      bytes[n++] = static_cast<std::uint8_t>(std::stoul(d.out.substr(i, 2), nullptr, 16));
      i += 2;
    }
    EXPECT_EQ(n, 152u);
    return bytes;
  }

  // Destroyed in reverse: the port first, then the emulator process, then the directory they live
  // in.
  TempDir root_;
  std::unique_ptr<EmulatorProcess> emu_;
  std::unique_ptr<DriverPort> port_;
};

TEST_F(EmulatorProcessTest, StartsAsOneSuperSpeedKL801WithNewerFirmware) {
  ASSERT_TRUE(emu_->Start());
  const auto entries = Entries(*port_);
  ASSERT_EQ(entries.size(), 1u);
  // The entry's name carries the slot and the instance number. Default instances count up from
  // 1001, so slot 1 gets 1002.
  EXPECT_EQ(entries[0].devicePath, emu_->ClassFolder() + "/0000-i1001");
  EXPECT_EQ(entries[0].deviceInstance, 1001u);
  const PortHandle h = port_->Open(entries[0].devicePath);
  ASSERT_NE(h, kInvalidPortHandle);

  const Reply dd =
      Call(*port_, h, Code(fn::DeviceDescriptor), std::vector<std::uint8_t>(18, 0), 18);
  ASSERT_TRUE(dd.ok);
  // Bytes 2 and 3 of a USB device descriptor are bcdUSB, low byte first.
  EXPECT_EQ(port::wire::GetU16(&dd.data[2]), 0x0320);
  const Reply reg = Call(*port_, h, Code(fn::ControlRequest),
                         ControlRequestBuffer(0xC0, 3, 0x0001, 0x8400, 4), 522);
  ASSERT_TRUE(reg.ok);
  // The data of a control reply starts at byte 8. Bit 25 is set for variant 801; the same read
  // gives 0 once the variant is set to 800.
  EXPECT_EQ(U32At(reg, 8), 1u << 25);
  const Reply fw =
      Call(*port_, h, Code(fn::ControlRequest), ControlRequestBuffer(0xC0, 0xF1, 0, 0, 4), 522);
  ASSERT_TRUE(fw.ok);
  EXPECT_GT(U32At(fw, 8), 0x0102u);
  const Reply info = DeviceInformation(*port_, h);
  ASSERT_TRUE(info.ok);
  // In this reply the identity is at byte 8, the serial number in the 16 bytes from 16 and the
  // description in the 32 bytes from 32.
  EXPECT_EQ(U32At(info, 8), 0x3C5A7A31u);
  EXPECT_EQ(TextAt(info, 16, 16), "000000000001");
  EXPECT_EQ(TextAt(info, 32, 32), "TORV SuperSpeed-FIFO Bridge");
  EXPECT_EQ(ReadRecord(h).FlashEEPROMDetection, kCustomConfigInvalid) << "fresh, erased flash";
  // The function number sits above the two lowest bits of the code, so function 128 gives 0x220000
  // + 0x200 = 0x220200, which the emulated driver refuses.
  const Reply bad = Call(*port_, h, 0x220000 + 4 * 128, std::vector<std::uint8_t>(152, 0), 152);
  EXPECT_EQ(bad.error, win32::kInvalidParameter);
  port_->Close(h);
  EXPECT_EQ(emu_->Stop(), 0);
}

TEST_F(EmulatorProcessTest, StoredRecordSurvivesAnEmulatorRestart) {
  // Both pairs must be bound: the first for the bridge as it starts, the second for its return
  // after the write. With the second left out it would stay unbound and the wait for its entry
  // would fail.
  ASSERT_TRUE(emu_->Start({"--restart-ms", "20", "--bind-identity", "3C5A:7A31,1209:0001"}));
  const ChipConfiguration custom = CustomRecord(0x1209, 0x0001, u"KEEP1");
  WriteAndAwaitRestart(&custom);
  ASSERT_EQ(emu_->Stop(), 0);

  // Only the stored pair is bound this time, so the bridge shows up only if the new process loaded
  // the record from its state file.
  ASSERT_TRUE(emu_->Start({"--bind-identity", "1209:0001"}));
  const PortHandle h = OpenAt(0);
  ASSERT_NE(h, kInvalidPortHandle);
  ChipConfiguration expected = custom;
  // The read fills in this field to say which configuration runs. The flash keeps the record as
  // sent, which the dump below confirms.
  expected.FlashEEPROMDetection = kCustomConfigUsed;
  EXPECT_EQ(ReadRecord(h), expected);
  port_->Close(h);
  EXPECT_EQ(Dump(0), Serialize(custom));
}

TEST_F(EmulatorProcessTest, WriteRestartsTheBridgeWithItsNewIdentity) {
  // 300 ms of restart leaves room for the checks that the bridge is away.
  ASSERT_TRUE(emu_->Start({"--restart-ms", "300", "--bind-identity", "3C5A:7A31,1234:5678"}));
  const PortHandle h = OpenAt(0);
  ASSERT_NE(h, kInvalidPortHandle);
  const ChipConfiguration custom = CustomRecord(0x1234, 0x5678, u"EMU42", u"Renamed bridge");
  const Reply w = WriteConfiguration(*port_, h, custom);
  ASSERT_TRUE(w.ok) << w.error;
  const ChipConfigurationBytes sent = Serialize(custom);
  EXPECT_TRUE(std::equal(sent.begin(), sent.end(), w.data.begin())) << "the reply is the record";

  // Gone as soon as the reply is in: the client is dropped and the entry has left.
  EXPECT_TRUE(Entries(*port_).empty());
  // The handle stays valid as a handle after the bridge has gone: requests on it fail with an
  // error of their own, and it still has to be closed.
  const Reply after = ReadConfiguration(*port_, h);
  EXPECT_FALSE(after.ok);
  EXPECT_EQ(after.error, win32::kDeviceNotConnected);
  port_->Close(h);

  ASSERT_TRUE(WaitForEntries(1));
  const PortHandle again = OpenAt(0);
  ASSERT_NE(again, kInvalidPortHandle);
  const Reply info = DeviceInformation(*port_, again);
  ASSERT_TRUE(info.ok);
  EXPECT_EQ(U32At(info, 8), 0x12345678u);
  EXPECT_EQ(TextAt(info, 16, 16), "EMU42");
  EXPECT_EQ(TextAt(info, 32, 32), "Renamed bridge");
  const Reply dd =
      Call(*port_, again, Code(fn::DeviceDescriptor), std::vector<std::uint8_t>(18, 0), 18);
  // idVendor and idProduct are at bytes 8 and 10 of the device descriptor.
  EXPECT_EQ(port::wire::GetU16(&dd.data[8]), 0x1234);
  EXPECT_EQ(port::wire::GetU16(&dd.data[10]), 0x5678);
  const Reply serial =
      Call(*port_, again, Code(fn::StringDescriptor), StringDescriptorRequest(3), 530);
  ASSERT_TRUE(serial.ok);
  // The descriptor starts at byte 12 of the reply with its own length: 2 header bytes and 2 for
  // each UTF-16 unit, so the five of "EMU42" make 12. The text begins two bytes later.
  EXPECT_EQ(serial.data[12], 2 + 2 * 5);
  EXPECT_EQ(serial.data[14], 'E');
  EXPECT_EQ(ReadRecord(again).FlashEEPROMDetection, kCustomConfigUsed) << "CUSTOM, both Valid";
  port_->Close(again);
}

TEST_F(EmulatorProcessTest, EraseRestartsIntoTheDefaultChosenByTheGpioInput) {
  ASSERT_TRUE(
      emu_->Start({"--gpio-strapped", "--gpio1", "1", "--gpio0", "0", "--restart-ms", "50",
                   "--bind-identity", "0x1234:0x5678", "--bind-identity", "0x3C5A:0x7A31"}));
  const ChipConfiguration custom = CustomRecord(0x1234, 0x5678, u"GONE");
  WriteAndAwaitRestart(&custom);
  PortHandle h = OpenAt(0);
  ASSERT_NE(h, kInvalidPortHandle);
  // The level of GPIO1 is reported even while the custom record runs. kGpioInputUsed is missing
  // because the pins did not choose this configuration.
  EXPECT_EQ(ReadRecord(h).FlashEEPROMDetection, kCustomConfigUsed | kGpio1High);
  port_->Close(h);

  WriteAndAwaitRestart(nullptr);
  h = OpenAt(0);
  ASSERT_NE(h, kInvalidPortHandle);
  const ChipConfiguration running = ReadRecord(h);
  // With the flash erased the pins decide. GPIO1 high and GPIO0 low give FIFOMode 1 and
  // ChannelConfig 1, where both low give 0 and 2.
  EXPECT_EQ(running.FlashEEPROMDetection, kCustomConfigInvalid | kGpioInputUsed | kGpio1High)
      << "DEFAULT, validity Invalid, checksum Valid, GPIO input Used, GPIO1 High";
  EXPECT_EQ(running.FIFOMode, 1);       // 800 Mode
  EXPECT_EQ(running.ChannelConfig, 1);  // 2 Channels
  EXPECT_EQ(U32At(DeviceInformation(*port_, h), 8), 0x3C5A7A31u);
  port_->Close(h);
  // An erased flash dumps as 152 zero bytes, not as an empty text.
  EXPECT_EQ(Dump(0), ChipConfigurationBytes{});
}

TEST_F(EmulatorProcessTest, HandCorruptedStateFileShowsAnInvalidChecksum) {
  ASSERT_TRUE(emu_->Start({"--restart-ms", "20", "--bind-identity", "any"}));
  const ChipConfiguration custom = CustomRecord(0x1234, 0x5678, u"CRC");
  WriteAndAwaitRestart(&custom);
  // The file is changed between two runs, so the next start reads the altered bytes.
  ASSERT_EQ(emu_->Stop(), 0);
  {
    // Opened for reading and writing together, because opening for writing alone would empty the
    // file.
    std::fstream f(emu_->StateFile(0), std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f);
    // Byte 140 lies inside the 152-byte record, so the dump shows it at the same index.
    f.seekp(140);
    f.put('\x55');
  }
  // The default identities are enough here: the damaged record is not run, so the bridge does not
  // take its 0x1234:0x5678.
  ASSERT_TRUE(emu_->Start());
  const PortHandle h = OpenAt(0);
  ASSERT_NE(h, kInvalidPortHandle);
  EXPECT_EQ(ReadRecord(h).FlashEEPROMDetection, kCustomConfigInvalid | kCustomChecksumInvalid);
  EXPECT_EQ(U32At(DeviceInformation(*port_, h), 8), 0x3C5A7A31u) << "runs the default";
  port_->Close(h);
  const CommandResult list = emu_->Ctl({"list"});
  EXPECT_NE(list.out.find("config=DEFAULT validity=Invalid checksum=Invalid"), std::string::npos)
      << list.out;
  EXPECT_EQ(Dump(0)[140], 0x55) << "dump shows what the flash holds";
}

// Opens position 0 in a separate process; its exit code is the error (0: opened).
int OpenInChildProcess(const std::string& deviceDir) {
  // The child makes a port and a connection of its own, so the emulator sees a second client and
  // not a shared handle.
  return WaitForExit(ForkChild([&] {
    // No watcher thread in a child forked without exec either.
    auto port = port::MakeEmulatedPort({deviceDir, 3000ms, false});
    std::vector<port::InterfaceEntry> entries;
    // 100 stands for no entry found, which keeps that case apart from both a successful open and
    // the sharing violation the caller looks for.
    int code = 100;
    if (port->Enumerate(port::kBridgeInterfaceClass, entries) && !entries.empty()) {
      const PortHandle h = port->Open(entries[0].devicePath);
      // An exit status carries only 8 bits, so the error is cut to 7. A sharing violation, 32,
      // passes through unchanged.
      code = h == kInvalidPortHandle ? static_cast<int>(port::GetLastSystemError() & 0x7F) : 0;
      if (h != kInvalidPortHandle) port->Close(h);
    }
    return code;
  }));
}

TEST_F(EmulatorProcessTest, OneOpenAtATimeAcrossProcesses) {
  // The children are forked without exec: this process must have no other thread then (a
  // watcher thread could hold a lock of the allocator the child goes on using).
  port_ = port::MakeEmulatedPort({emu_->DeviceDir(), 3000ms, false});
  ASSERT_TRUE(emu_->Start());
  // Held by the parent while the first child tries, then closed so that the second child can
  // succeed.
  const PortHandle h = OpenAt(0);
  ASSERT_NE(h, kInvalidPortHandle);
  EXPECT_EQ(OpenInChildProcess(emu_->DeviceDir()), static_cast<int>(win32::kSharingViolation));
  EXPECT_NE(emu_->Ctl({"list"}).out.find("open=yes"), std::string::npos);
  port_->Close(h);
  EXPECT_EQ(OpenInChildProcess(emu_->DeviceDir()), 0);

  // A close lets the bridge go before it returns: an open right after it never finds it busy.
  for (int i = 0; i < 30; ++i) {
    const PortHandle again = OpenAt(0);
    ASSERT_NE(again, kInvalidPortHandle)
        << "round " << i << " error " << port::GetLastSystemError();
    port_->Close(again);
  }

  // The hold command makes the bridge busy without any client connected, and an open then fails
  // with the same error as against a real one.
  ASSERT_EQ(emu_->Ctl({"hold", "0"}).exitCode, 0);
  EXPECT_EQ(OpenAt(0), kInvalidPortHandle);
  EXPECT_EQ(port::GetLastSystemError(), win32::kSharingViolation);
  EXPECT_NE(emu_->Ctl({"list"}).out.find("held=yes"), std::string::npos);
  ASSERT_EQ(emu_->Ctl({"release", "0"}).exitCode, 0);
  const PortHandle free = OpenAt(0);
  EXPECT_NE(free, kInvalidPortHandle);
  port_->Close(free);
}

TEST_F(EmulatorProcessTest, UnplugDuringAnOpenSessionFailsTheNextRequest) {
  ASSERT_TRUE(emu_->Start({"--bridges", "2"}));
  const PortHandle h = OpenAt(0);
  ASSERT_NE(h, kInvalidPortHandle);
  ASSERT_TRUE(ReadConfiguration(*port_, h).ok);
  ASSERT_EQ(emu_->Ctl({"unplug", "0"}).exitCode, 0);
  const Reply r = ReadConfiguration(*port_, h);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, win32::kDeviceNotConnected);
  port_->Close(h);
  const auto entries = Entries(*port_);
  ASSERT_EQ(entries.size(), 1u);
  // The remaining bridge keeps its instance number although it has moved up to position 0.
  EXPECT_EQ(entries[0].deviceInstance, 1002u);
  EXPECT_NE(emu_->Ctl({"list"}).out.find("0 unplugged"), std::string::npos);
  EXPECT_EQ(emu_->Ctl({"unplug", "0"}).exitCode, 1) << "already out";

  ASSERT_EQ(emu_->Ctl({"plug", "--slot", "0"}).exitCode, 0);
  ASSERT_EQ(Entries(*port_).size(), 2u);
  const PortHandle back = OpenAt(0);
  ASSERT_NE(back, kInvalidPortHandle);
  EXPECT_TRUE(ReadConfiguration(*port_, back).ok);
  port_->Close(back);
}

TEST_F(EmulatorProcessTest, ReplyDelayedBeyondTheBoundTimesOutAndTheHandleRecovers) {
  ASSERT_TRUE(emu_->Start());
  // Bound looked up at every call, so each call can have its own.
  auto port = port::MakeEmulatedPort({emu_->DeviceDir(), 0ms});
  const auto entries = Entries(*port);
  ASSERT_EQ(entries.size(), 1u);
  // Set before the open, since a port made with a bound of 0 ms takes it from this variable, and
  // the open itself should not run out of time.
  const ScopedEnv timeout("ZEBL_REPLY_TIMEOUT_MS", "3000");
  const PortHandle h = port->Open(entries[0].devicePath);
  ASSERT_NE(h, kInvalidPortHandle);
  ASSERT_EQ(emu_->Ctl({"delay", "0", "600"}).exitCode, 0);

  // 200 ms is shorter than the 600 ms delay, so the request gives up while its reply is still held
  // back.
  SetEnvironmentVariable("ZEBL_REPLY_TIMEOUT_MS", "200");
  const auto start = std::chrono::steady_clock::now();
  const Reply late = ReadConfiguration(*port, h);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(late.ok);
  EXPECT_EQ(late.error, win32::kSemTimeout);
  EXPECT_LT(waited, 600ms) << "gave up at its bound, not when the reply came";

  ASSERT_EQ(emu_->Ctl({"delay", "0", "0"}).exitCode, 0);
  SetEnvironmentVariable("ZEBL_REPLY_TIMEOUT_MS", "3000");
  // The late configuration reply may still arrive on this connection. Asking for something
  // different makes a mix-up visible, since only the right answer reads as 0x00010005.
  const Reply next = Call(*port, h, Code(fn::DriverVersion), {}, 4);
  EXPECT_TRUE(next.ok) << next.error;
  EXPECT_EQ(U32At(next, 0), 0x00010005u) << "its own answer, not the late one";
  port->Close(h);
}

// A raw connection to a bridge, past its greeting.
int RawConnect(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  // SOCK_CLOEXEC keeps programs started meanwhile from inheriting the socket, which would hold the
  // connection open after it is closed here.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  port::wire::HeaderBytes greeting{};
  std::size_t got = 0;
  // A stream may deliver the greeting in pieces, so it is collected until a whole header is there
  // or the peer ends the connection.
  while (got < greeting.size()) {
    const ssize_t r = ::recv(fd, greeting.data() + got, greeting.size() - got, 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  const auto h = port::wire::Decode(greeting);
  // A greeting with a non-zero status counts as a refusal, like one that is cut short or does not
  // decode. The caller then gets -1 and owns no descriptor.
  if (got != greeting.size() || !h || h->status != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the emulator ends the connection (EOF) within a bound, reading whatever comes first.
bool ClosedByPeer(int fd, std::chrono::seconds bound = 5s) {
  // Data that comes before the end is read and dropped, so a reply to an earlier good request does
  // not count as a close. The 100 ms poll slices let the loop look at its deadline while nothing
  // arrives.
  std::uint8_t sink[4096];
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t r = ::recv(fd, sink, sizeof sink, 0);
    // 0 is an orderly end and a negative result a broken connection; either means the peer has let
    // go.
    if (r <= 0) return true;
  }
  return false;
}

TEST_F(EmulatorProcessTest, MalformedFramesEndOnlyTheirOwnConnection) {
  ASSERT_TRUE(emu_->Start({"--bridges", "2"}));
  const auto entries = Entries(*port_);
  ASSERT_EQ(entries.size(), 2u);
  // The other bridge keeps a session open throughout.
  const PortHandle other = port_->Open(entries[1].devicePath);
  ASSERT_NE(other, kInvalidPortHandle);

  namespace wire = port::wire;
  // Puts a header and a payload of zeros into one buffer, so that a test case is sent in a single
  // call.
  const auto frame = [](wire::HeaderBytes h, std::size_t payload = 0) {
    std::vector<std::uint8_t> b(h.begin(), h.end());
    b.resize(b.size() + payload, 0);
    return b;
  };
  wire::HeaderBytes oversized = wire::Encode(wire::MakeRequest(1, 0x222200, 152, 152));
  // The input size at byte 16 and the payload size at byte 24 are raised together. They still
  // agree, so only the limit is broken, and with no payload sent the header alone must lead to the
  // close.
  wire::PutU32(&oversized[16], wire::kMaxBufferSize + 1);
  wire::PutU32(&oversized[24], wire::kMaxBufferSize + 1);
  wire::HeaderBytes mismatch = wire::Encode(wire::MakeRequest(1, 0x222200, 152, 152));
  // Only the payload size changes: the header still announces 152 bytes of input but 10 of
  // payload.
  wire::PutU32(&mismatch[24], 10);
  wire::HeaderBytes badMagic = wire::Encode(wire::MakeRequest(1, 0x222200, 152, 152));
  badMagic[1] = 0;
  std::vector<std::uint8_t> goodThenGarbage =
      frame(wire::Encode(wire::MakeRequest(1, 0x2221BC, 0, 4)));
  // The request in front is well formed and may be answered before the 40 stray bytes are met;
  // ClosedByPeer reads past that reply.
  goodThenGarbage.insert(goodThenGarbage.end(), 40, 0xEE);

  // The text case is filled with zeros to 28 bytes, which reaches the end of the size field at
  // byte 24. The emulator therefore has those fields to judge and is not just waiting for more.
  const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases = {
      {"text", std::vector<std::uint8_t>{'G', 'E', 'T', ' ', '/',  ' ',  'H',  'T',  'T', 'P',
                                         '/', '1', '.', '1', '\r', '\n', '\r', '\n', 0,   0,
                                         0,   0,   0,   0,   0,    0,    0,    0}},
      {"bad magic", frame(badMagic, 152)},
      {"input above the limit", frame(oversized)},
      {"payload unlike input", frame(mismatch, 10)},
      {"a reply", frame(wire::Encode(wire::MakeReply(1, 0, 0)))},
      {"a greeting", frame(wire::Encode(wire::MakeGreeting(0, 1)))},
      {"a good request, then garbage", goodThenGarbage},
  };
  for (const auto& [what, bytes] : cases) {
    const int fd = RawConnect(entries[0].devicePath);
    ASSERT_GE(fd, 0) << what;
    // MSG_NOSIGNAL because the emulator may already have closed its end, and SIGPIPE would kill
    // the whole test process.
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()))
        << what;
    EXPECT_TRUE(ClosedByPeer(fd)) << what;
    ::close(fd);
    EXPECT_TRUE(ReadConfiguration(*port_, other).ok) << what << ": the other bridge is served";
    // The bridge is free again for a well-behaved client.
    ASSERT_TRUE(WaitUntil([&] {
      const PortHandle h = port_->Open(entries[0].devicePath);
      if (h == kInvalidPortHandle) return false;
      port_->Close(h);
      return true;
    })) << what;
  }

  // A client that stops half-way through a frame holds its bridge, and nothing else.
  const int slow = RawConnect(entries[0].devicePath);
  ASSERT_GE(slow, 0);
  const wire::HeaderBytes half = wire::Encode(wire::MakeRequest(1, 0x222200, 152, 152));
  // 20 bytes are less than a header, so the emulator has to keep waiting for the rest on this
  // connection.
  ASSERT_EQ(::send(slow, half.data(), 20, MSG_NOSIGNAL), 20);
  // Repeated requests on the second bridge show that the unfinished frame does not block the
  // emulator as a whole.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(ReadConfiguration(*port_, other).ok);
  EXPECT_EQ(port_->Open(entries[0].devicePath), kInvalidPortHandle);
  EXPECT_EQ(port::GetLastSystemError(), win32::kSharingViolation);
  ::close(slow);  // a truncated frame: the connection ends and the bridge is free
  EXPECT_TRUE(WaitUntil([&] {
    const PortHandle h = port_->Open(entries[0].devicePath);
    if (h == kInvalidPortHandle) return false;
    port_->Close(h);
    return true;
  }));
  port_->Close(other);
  EXPECT_EQ(emu_->Stop(), 0);
}

TEST_F(EmulatorProcessTest, DeviceDirectoryMustBePrivateAndIsCleanedUp) {
  const std::string dev = emu_->DeviceDir();
  // Missing: created with mode 0700, and removed at exit with everything in it.
  ASSERT_TRUE(emu_->Start());
  struct stat st {};
  ASSERT_EQ(::stat(dev.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(emu_->ClassFolder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A second emulator on the same directory refuses and leaves the first alone.
  const CommandResult second = RunEmulatorCommand(dev, {"--state", root_.Path() + "/s2"});
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_NE(second.err.find("another emulator"), std::string::npos) << second.err;
  EXPECT_EQ(emu_->Ctl({"list"}).exitCode, 0);
  ASSERT_EQ(emu_->Stop(), 0);
  EXPECT_NE(::stat(dev.c_str(), &st), 0) << "removed at exit";

  struct Case {
    const char* what;
    std::function<void()> prepare;
    const char* message;
  };
  const std::string target = root_.Path() + "/elsewhere";
  // The cases that set a mode call chmod after mkdir, because the umask may take bits away from
  // the mode given to mkdir.
  const std::vector<Case> refused = {
      {"group writable",
       [&] {
         ::mkdir(dev.c_str(), 0700);
         ::chmod(dev.c_str(), 0770);
       },
       "open to group or others"},
      {"readable by others",
       [&] {
         ::mkdir(dev.c_str(), 0700);
         ::chmod(dev.c_str(), 0704);
       },
       "open to group or others"},
      {"a symbolic link",
       [&] {
         ::mkdir(target.c_str(), 0700);
         ::symlink(target.c_str(), dev.c_str());
       },
       "not a directory"},
      {"a plain file", [&] { std::ofstream(dev) << "x"; }, "not a directory"},
  };
  for (const Case& c : refused) {
    std::error_code ec;
    // Clears what the previous case left. For a symbolic link this removes the link and not its
    // target, and the error_code form does not throw when nothing is there.
    std::filesystem::remove_all(dev, ec);
    c.prepare();
    const CommandResult r = RunEmulatorCommand(dev, {"--state", emu_->StateDir()});
    EXPECT_EQ(r.exitCode, 1) << c.what;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
  }
  // Giving a directory to another user takes root's rights, so this part runs only for root.
  if (::geteuid() == 0) {
    std::error_code ec;
    std::filesystem::remove_all(dev, ec);
    ::mkdir(dev.c_str(), 0700);
    ASSERT_EQ(::chown(dev.c_str(), 12345, 12345), 0);
    const CommandResult r = RunEmulatorCommand(dev, {"--state", emu_->StateDir()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("belongs to another user"), std::string::npos) << r.err;
  }

  // An existing private directory is used and kept, with whatever else it holds.
  std::error_code ec;
  std::filesystem::remove_all(dev, ec);
  ASSERT_EQ(::mkdir(dev.c_str(), 0700), 0);
  // A foreign file in the directory shows the difference at exit: the emulator removes its class
  // folder and control socket, but neither this file nor a directory it did not create.
  std::ofstream(dev + "/keep") << "mine";
  ASSERT_TRUE(emu_->Start());
  ASSERT_EQ(emu_->Stop(), 0);
  EXPECT_EQ(::stat((dev + "/keep").c_str(), &st), 0);
  EXPECT_NE(::stat(emu_->ClassFolder().c_str(), &st), 0);
  EXPECT_NE(::stat((dev + "/control").c_str(), &st), 0);
}

TEST_F(EmulatorProcessTest, ControlCommandsInjectFaultsAndChangeProperties) {
  ASSERT_TRUE(emu_->Start({"--bind-identity", "any"}));
  const PortHandle h = OpenAt(0);
  ASSERT_NE(h, kInvalidPortHandle);
  // For commands that must succeed. A failure is recorded with the command's name and error text,
  // and the test carries on.
  const auto ctl = [&](std::vector<std::string> args) {
    const CommandResult r = emu_->Ctl(args);
    EXPECT_EQ(r.exitCode, 0) << args[0] << ": " << r.err;
  };
  const auto reg = [&] {
    return Call(*port_, h, Code(fn::ControlRequest), ControlRequestBuffer(0xC0, 3, 1, 0x8400, 4),
                522);
  };

  // The arguments are slot, function, count and error. With a count of 2 the next two reads fail
  // with 170, which is kBusy, and the third succeeds.
  ctl({"fail", "0", "ReadConfiguration", "2", "170"});
  EXPECT_EQ(ReadConfiguration(*port_, h).error, win32::kBusy);
  EXPECT_EQ(ReadConfiguration(*port_, h).error, win32::kBusy);
  EXPECT_TRUE(ReadConfiguration(*port_, h).ok);
  // A function can also be given by its number; 102 is the device information request.
  ctl({"fail", "0", "102", "1", "31"});
  EXPECT_EQ(DeviceInformation(*port_, h).error, win32::kGenFailure);
  EXPECT_TRUE(DeviceInformation(*port_, h).ok);

  ctl({"fail-info", "0", "on"});
  const Reply info = DeviceInformation(*port_, h);
  ASSERT_TRUE(info.ok);
  // Unlike an injected error, this lets the request itself succeed and puts a non-zero status into
  // the first word of the reply. A caller has to check both.
  EXPECT_NE(U32At(info, 0), 0u);
  ctl({"fail-info", "0", "off"});
  EXPECT_EQ(U32At(DeviceInformation(*port_, h), 0), 0u);

  ctl({"fail-register", "0", "on"});
  EXPECT_EQ(reg().error, win32::kGenFailure);
  ctl({"fail-register", "0", "off"});
  EXPECT_TRUE(reg().ok);

  ctl({"set", "0", "variant", "800"});
  // The change applies at once to the open handle: the register loses bit 25 and the default
  // product becomes 0x7A30.
  EXPECT_EQ(U32At(reg(), 8), 0u);
  EXPECT_EQ(U32At(DeviceInformation(*port_, h), 8), 0x3C5A7A30u);
  ctl({"set", "0", "firmware", "0x0101"});
  EXPECT_EQ(U32At(Call(*port_, h, Code(fn::ControlRequest),
                       ControlRequestBuffer(0xC0, 0xF1, 0, 0, 4), 522),
                  8),
            0x0101u);
  ctl({"set", "0", "driver-version", "0x00020003"});
  EXPECT_EQ(U32At(Call(*port_, h, Code(fn::DriverVersion), {}, 4), 0), 0x00020003u);
  ctl({"set", "0", "bcdusb", "0x0210"});
  const Reply dd =
      Call(*port_, h, Code(fn::DeviceDescriptor), std::vector<std::uint8_t>(18, 0), 18);
  EXPECT_EQ(port::wire::GetU16(&dd.data[2]), 0x0210);
  ctl({"set", "0", "gpio-strapped", "1"});
  ctl({"set", "0", "gpio0", "1"});
  // The pins are read afresh too: an open session sees the new levels without a restart.
  EXPECT_EQ(ReadRecord(h).FlashEEPROMDetection, kCustomConfigInvalid | kGpioInputUsed | kGpio0High);
  const ChipConfiguration custom = CustomRecord(0xAAAA, 0xBBBB, u"SET1");
  std::string hex;
  for (std::uint8_t b : Serialize(custom)) hex += Format("%02X", b);
  ctl({"set", "0", "record", hex});
  EXPECT_EQ(U32At(DeviceInformation(*port_, h), 8), 0xAAAABBBBu) << "the handle stays open";
  // Setting the record replaces the running configuration without a restart. GPIO0 is still
  // reported high, but the pins no longer choose the configuration, so kGpioInputUsed is gone.
  EXPECT_EQ(ReadRecord(h).FlashEEPROMDetection, kCustomConfigUsed | kGpio0High);
  port_->Close(h);

  // Covers unknown commands, missing or unusable arguments, and slots that are empty or taken.
  // Exit code 1 means the emulator refused the command; 2, checked after the stop, means that none
  // could be reached.
  const std::vector<std::vector<std::string>> wrong = {
      {"bogus"},
      {"unplug", "7"},
      {"unplug"},
      {"fail", "0", "NoSuchFunction", "1", "5"},
      {"fail", "0", "128", "1", "0"},
      {"set", "0", "gpio0", "2"},
      {"set", "0", "record", "00"},
      {"delay", "0", "soon"},
      {"plug", "--variant", "802"},
      {"plug", "--slot", "0"},
  };
  for (const auto& args : wrong) {
    const CommandResult r = emu_->Ctl(args);
    EXPECT_EQ(r.exitCode, 1) << args[0];
    EXPECT_FALSE(r.err.empty()) << args[0];
  }
  ASSERT_EQ(emu_->Stop(), 0);
  EXPECT_EQ(emu_->Ctl({"list"}).exitCode, 2) << "no emulator to reach";
}

TEST_F(EmulatorProcessTest, ScenarioFileDescribesDifferentBridges) {
  const ChipConfiguration custom = CustomRecord(0x4321, 0x8765, u"SCEN3");
  std::string hex;
  // The bytes are separated by blanks here, while the set command gets them run together; a record
  // is accepted in either form.
  for (std::uint8_t b : Serialize(custom)) hex += Format("%02X ", b);
  const std::string file = root_.Path() + "/scenario.json";
  std::ofstream(file) << R"({"restartMs": 10, "bridges": [
      {"variant": 800, "bcdUSB": "0x0210", "gpioStrapped": true, "gpio0": 1, "gpio1": 1,
       "instance": 2001},
      {"held": true, "firmware": "0x0101"},
      {"record": ")" << hex
                      << R"("}]})";
  ASSERT_TRUE(emu_->Start({"--scenario", file, "--bind-identity", "any"}));
  const auto entries = Entries(*port_);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].deviceInstance, 2001u);
  // An instance given for one slot does not shift the others: slot 0 has 2001, and slots 1 and 2
  // keep their defaults of 1002 and 1003.
  EXPECT_EQ(entries[1].deviceInstance, 1002u);
  EXPECT_EQ(entries[2].deviceInstance, 1003u);

  PortHandle h = port_->Open(entries[0].devicePath);
  ASSERT_NE(h, kInvalidPortHandle);
  const Reply dd =
      Call(*port_, h, Code(fn::DeviceDescriptor), std::vector<std::uint8_t>(18, 0), 18);
  EXPECT_EQ(port::wire::GetU16(&dd.data[2]), 0x0210);
  EXPECT_EQ(U32At(DeviceInformation(*port_, h), 8), 0x3C5A7A30u);
  const ChipConfiguration running = ReadRecord(h);
  // With no stored record and both pins high, the default has ChannelConfig 0.
  EXPECT_EQ(running.FlashEEPROMDetection,
            kCustomConfigInvalid | kGpioInputUsed | kGpio0High | kGpio1High);
  EXPECT_EQ(running.ChannelConfig, 0);  // 4 Channels
  port_->Close(h);

  // Held from the start by the scenario, with no hold command and no other client.
  EXPECT_EQ(port_->Open(entries[1].devicePath), kInvalidPortHandle);
  EXPECT_EQ(port::GetLastSystemError(), win32::kSharingViolation);

  h = port_->Open(entries[2].devicePath);
  ASSERT_NE(h, kInvalidPortHandle);
  EXPECT_EQ(U32At(DeviceInformation(*port_, h), 8), 0x43218765u);
  port_->Close(h);

  // An unknown key, an unknown variant, a record that is too short, text that breaks off, and an
  // array at the top where an object belongs.
  for (const char* bad :
       {R"({"bridges": [{"colour": "red"}]})", R"({"bridges": [{"variant": 802}]})",
        R"({"bridges": [{"record": "00"}]})", R"({"bridges": [)", R"([1, 2])"}) {
    std::ofstream(file, std::ios::trunc) << bad;
    // Uses another device directory because the first emulator still runs. On the same one the
    // command could be refused with 1 for that reason, and not with 2 for the file.
    const CommandResult r = RunEmulatorCommand(root_.Path() + "/dev2", {"--scenario", file});
    EXPECT_EQ(r.exitCode, 2) << bad;
    EXPECT_FALSE(r.err.empty()) << bad;
  }
}

// ---- Small rules of options, scenario files and control commands.

TEST_F(EmulatorProcessTest, BadOptionsAndScenarioFilesExitWithTwo) {
  const std::string file = root_.Path() + "/bad.json";
  const std::string dev = root_.Path() + "/dev-bad";
  struct Case {
    const char* what;
    std::string scenario;  // written to `file` and given with --scenario when not empty
    std::vector<std::string> args;
    const char* message;
  };
  using namespace std::string_literals;
  // The NUL case needs the s suffix: a plain literal converted to std::string would end at the NUL
  // and lose the text after it. In the last case the second bridge's default instance is 1002,
  // which the first has already been given.
  const std::vector<Case> cases = {
      {"bcdUSB outside the four values", "", {"--bcdusb", "0x0100"}, "bcdusb"},
      {"bcdUSB in a scenario", R"({"bridges": [{"bcdUSB": "0x0100"}]})", {}, "bcdusb"},
      {"variant", "", {"--variant", "802"}, "variant"},
      {"identity", "", {"--bind-identity", "3C5A"}, "identity"},
      {"text after a NUL byte", "{\"bridges\": []}\0{\"x\": 1}"s, {}, "NUL"},
      {"a key twice at the top", R"({"restartMs": 10, "restartMs": 20})", {}, "twice"},
      {"a key twice in a bridge", R"({"bridges": [{"gpio0": 1, "gpio0": 0}]})", {}, "twice"},
      {"an instance twice", R"({"bridges": [{"instance": 7}, {"instance": 7}]})", {}, "7"},
      {"an instance given to the next slot's default",
       R"({"bridges": [{"instance": 1002}, {}]})",
       {},
       "1002"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    if (!c.scenario.empty()) {
      // Truncated for each case, so a shorter scenario is not followed by the tail of the one
      // before it.
      std::ofstream(file, std::ios::binary | std::ios::trunc) << c.scenario;
      args.insert(args.end(), {"--scenario", file});
    }
    args.insert(args.end(), {"--state", root_.Path() + "/state-bad"});
    const CommandResult r = RunEmulatorCommand(dev, args);
    EXPECT_EQ(r.exitCode, 2) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
  }
  // The version and help options end the program with 0.
  const CommandResult version = RunEmulatorCommand(dev, {"--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_TRUE(version.out.starts_with("kl80x-emulator ")) << version.out;
  const CommandResult help = RunEmulatorCommand(dev, {"--help"});
  EXPECT_EQ(help.exitCode, 0);
  for (const char* documented : {"--bind-identity", "mangle-write", "bind-identity LIST",
                                 "identities", "--bcdusb HEX", "gpio-strapped 0|1"})
    EXPECT_NE(help.out.find(documented), std::string::npos) << documented;
}

TEST_F(EmulatorProcessTest, ControlCommandsTakeHexErrorsAndTheLowestFreeSlot) {
  ASSERT_TRUE(emu_->Start({"--bridges", "2"}));
  const PortHandle h = OpenAt(0);
  ASSERT_NE(h, kInvalidPortHandle);
  // 0X1F, 0x1f and 31 are the same value, so the request has to fail with the same error each
  // time.
  for (const char* error : {"0X1F", "0x1f", "31"}) {
    ASSERT_EQ(emu_->Ctl({"fail", "0", "ReadConfiguration", "1", error}).exitCode, 0) << error;
    EXPECT_EQ(ReadConfiguration(*port_, h).error, 0x1Fu) << error;
  }
  port_->Close(h);
  EXPECT_EQ(emu_->Ctl({"set", "0", "bcdusb", "0x0100"}).exitCode, 1);
  EXPECT_EQ(emu_->Ctl({"plug", "--bcdusb", "0x0100"}).exitCode, 1);

  // A slot far from the others shows that the next plug looks for the lowest free one, here 2, and
  // does not continue at 10000.
  const CommandResult far = emu_->Ctl({"plug", "--slot", "9999"});
  ASSERT_EQ(far.exitCode, 0) << far.err;
  EXPECT_EQ(far.out, "9999\n");
  const CommandResult next = emu_->Ctl({"plug"});
  ASSERT_EQ(next.exitCode, 0) << next.err;
  EXPECT_EQ(next.out, "2\n") << "the lowest free slot";
  ASSERT_EQ(emu_->Ctl({"unplug", "0"}).exitCode, 0);
  EXPECT_EQ(emu_->Ctl({"plug"}).out, "3\n") << "an unplugged bridge keeps its slot";
  // Slots 1, 2, 3 and 9999 are plugged in. Slot 0 is reserved for its unplugged bridge and has no
  // entry.
  EXPECT_EQ(Entries(*port_).size(), 4u);
}

// A request frame on a raw connection; whether its reply arrives within `bound`.
bool ReplyArrives(int fd, std::chrono::milliseconds bound) {
  namespace wire = port::wire;
  // Sends a request with no input and 4 bytes of output, then waits once. The reply is not read,
  // so it stays in the socket for the caller. A send that fails or falls short also gives false.
  const wire::HeaderBytes request =
      wire::Encode(wire::MakeRequest(7, Code(fn::DriverVersion), 0, 4));
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size()))
    return false;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(bound.count())) == 1 && (p.revents & POLLIN);
}

TEST_F(EmulatorProcessTest, EndingADelayReleasesTheReplyHeldBack) {
  ASSERT_TRUE(emu_->Start());
  // 600000 ms is ten minutes, far past the 10 s poll below, so a reply seen there must have been
  // released by the end of the delay and not by its running out.
  ASSERT_EQ(emu_->Ctl({"delay", "0", "600000"}).exitCode, 0);
  const int fd = RawConnect(Entries(*port_).at(0).devicePath);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(ReplyArrives(fd, 100ms)) << "held back";
  ASSERT_EQ(emu_->Ctl({"delay", "0", "0"}).exitCode, 0);
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 10000), 1) << "the held reply goes out when the delay ends";
  ::close(fd);
}

TEST_F(EmulatorProcessTest, ListKeepsOneLinePerBridgeWhateverTheTexts) {
  ASSERT_TRUE(emu_->Start({"--bridges", "2"}));
  // Code units whose low bytes are a line feed, a quote and a carriage return.
  const ChipConfiguration odd = CustomRecord(0x3C5A, 0x7A31, u"SER1", u"A\u010AB\u0122C\u010DD");
  std::string hex;
  for (std::uint8_t b : Serialize(odd)) hex += Format("%02X", b);
  ASSERT_EQ(emu_->Ctl({"set", "0", "record", hex}).exitCode, 0);
  const CommandResult list = emu_->Ctl({"list"});
  ASSERT_EQ(list.exitCode, 0);
  // One line end for each of the two bridges; an unescaped line feed in a description would make
  // it three.
  EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 2) << list.out;
  EXPECT_NE(list.out.find(R"(description="A\nB\"C\x0DD")"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("config=CUSTOM"), std::string::npos) << "the chip runs it";
}

TEST_F(EmulatorProcessTest, ControlClientTalksOnlyThroughAPrivateDirectory) {
  ASSERT_TRUE(emu_->Start());
  ASSERT_EQ(::chmod(emu_->DeviceDir().c_str(), 0755), 0);
  // The control client checks the directory's mode before it sends anything, so the bridge is
  // still plugged in afterwards.
  const CommandResult r = emu_->Ctl({"unplug", "0"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("device directory refused"), std::string::npos) << r.err;
  ASSERT_EQ(::chmod(emu_->DeviceDir().c_str(), 0700), 0);
  EXPECT_EQ(Entries(*port_).size(), 1u) << "the command never reached it";
  // The same command works once the mode is 0700 again, which shows that the mode alone had
  // stopped it.
  EXPECT_EQ(emu_->Ctl({"unplug", "0"}).exitCode, 0);
}

// ---- The identities the emulated driver binds.

TEST_F(EmulatorProcessTest, BridgeWithAnUnboundIdentityLeavesUntilTheDriverBindsIt) {
  // Started without a list of identities, so the driver binds its two default pairs and not the
  // one written below.
  ASSERT_TRUE(emu_->Start({"--restart-ms", "20"}));
  const CommandResult bound = emu_->Ctl({"identities"});
  EXPECT_EQ(bound.out, "0x3C5A:0x7A30\n0x3C5A:0x7A31\n");

  const ChipConfiguration moved = CustomRecord(0x1234, 0x5678, u"MOVED");
  {
    const PortHandle h = OpenAt(0);
    ASSERT_NE(h, kInvalidPortHandle);
    // Written by hand and not with WriteAndAwaitRestart, which would wait for an entry that does
    // not come back here.
    ASSERT_TRUE(WriteConfiguration(*port_, h, moved).ok);
    port_->Close(h);
  }
  // Back from its restart, but not bound: no entry, still powered and listed.
  ASSERT_TRUE(WaitUntil([&] { return emu_->Ctl({"list"}).out.starts_with("0 unbound"); }));
  EXPECT_TRUE(Entries(*port_).empty());
  // Nor a socket made for its return under a hidden name: only the emulator's lock is left.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(emu_->ClassFolder()))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{std::string(port::kEmulatorLockName)});
  EXPECT_EQ(Dump(0), Serialize(moved)) << "keeps its flash";

  // The new list replaces the old one as a whole, so 0x7A30 is no longer bound, and the reply
  // prints what is now in force.
  const CommandResult rebind = emu_->Ctl({"bind-identity", "0x3C5A:0x7A31,0x1234:0x5678"});
  ASSERT_EQ(rebind.exitCode, 0) << rebind.err;
  EXPECT_EQ(rebind.out, "0x3C5A:0x7A31\n0x1234:0x5678\n");
  ASSERT_EQ(Entries(*port_).size(), 1u) << "back at once";
  const PortHandle h = OpenAt(0);
  ASSERT_NE(h, kInvalidPortHandle);
  EXPECT_EQ(U32At(DeviceInformation(*port_, h), 8), 0x12345678u);

  // Dropped by the driver while open: the session ends as on an unplug.
  ASSERT_EQ(emu_->Ctl({"bind-identity", "3C5A:7A30", "3C5A:7A31"}).exitCode, 0);
  EXPECT_EQ(ReadConfiguration(*port_, h).error, win32::kDeviceNotConnected);
  port_->Close(h);
  EXPECT_TRUE(Entries(*port_).empty());
  EXPECT_EQ(emu_->Ctl({"bind-identity", "any"}).exitCode, 0);
  EXPECT_EQ(Entries(*port_).size(), 1u);

  // A missing list, a text that is no pair, a product of five digits, and "any" mixed with a pair.
  for (const std::vector<std::string>& bad : {std::vector<std::string>{"bind-identity"},
                                              {"bind-identity", "12345"},
                                              {"bind-identity", "0x1234:0x12345"},
                                              {"bind-identity", "any", "3C5A:7A31"}}) {
    const CommandResult r = emu_->Ctl(bad);
    EXPECT_EQ(r.exitCode, 1) << bad.back();
    EXPECT_FALSE(r.err.empty()) << bad.back();
  }
  EXPECT_EQ(emu_->Ctl({"identities"}).out, "any\n") << "a refused list changes nothing";
}

TEST_F(EmulatorProcessTest, BindIdentityOptionChoosesWhatShowsAtStart) {
  const std::string file = root_.Path() + "/two.json";
  std::ofstream(file) << R"({"bridges": [{"variant": 800}, {"variant": 801}]})";
  ASSERT_TRUE(emu_->Start({"--scenario", file, "--bind-identity", "0x3C5A:0x7A30"}));
  const auto entries = Entries(*port_);
  ASSERT_EQ(entries.size(), 1u);
  // Slot 0 is the 800, whose default pair is the one given. The 801 in slot 1 is listed as unbound
  // but has no entry.
  EXPECT_EQ(entries[0].deviceInstance, 1001u) << "only the KL800's pair is bound";
  EXPECT_NE(emu_->Ctl({"list"}).out.find("\n1 unbound"), std::string::npos);
}

// ---- Writes that store something else than what was sent.

TEST_F(EmulatorProcessTest, MangledWritesReplySuccessButStoreAnotherSerialNumber) {
  ASSERT_TRUE(emu_->Start({"--restart-ms", "20"}));
  // The record keeps the default identity, so the bridge returns without a binding option.
  const ChipConfiguration sent = CustomRecord(0x3C5A, 0x7A31, u"SN0042");
  // Writes the record, waits for the restart and gives back what the bridge then runs. The reply
  // to the write echoes what was sent even when something else is stored, so only this second read
  // can show a difference.
  const auto writeAndRead = [&] {
    const PortHandle h = OpenAt(0);
    EXPECT_NE(h, kInvalidPortHandle);
    const Reply w = WriteConfiguration(*port_, h, sent);
    EXPECT_TRUE(w.ok) << w.error;
    const ChipConfigurationBytes bytes = Serialize(sent);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), w.data.begin())) << "echoes what was sent";
    port_->Close(h);
    EXPECT_TRUE(WaitForEntries(1));
    const PortHandle again = OpenAt(0);
    const ChipConfiguration running = ReadRecord(again);
    port_->Close(again);
    return running;
  };

  ASSERT_EQ(emu_->Ctl({"mangle-write", "0", "1"}).exitCode, 0);
  ChipConfiguration running = writeAndRead();
  EXPECT_EQ(running.FlashEEPROMDetection, kCustomConfigUsed) << "CUSTOM, Valid, checksum Valid";
  // The stored serial number has its last digit raised, SN0042 to SN0043. The checksum is valid
  // all the same, so no status gives it away.
  EXPECT_EQ(ReadStringDescriptors(running).serialNumber, u"SN0043");
  // The field is filled in by the read, so it is cleared before comparing with the bytes in the
  // flash.
  running.FlashEEPROMDetection = 0;
  EXPECT_EQ(Serialize(running), Dump(0));
  EXPECT_NE(Dump(0), Serialize(sent));

  running = writeAndRead();
  EXPECT_EQ(ReadStringDescriptors(running).serialNumber, u"SN0042") << "only COUNT writes";

  // Five mangled writes are ordered and then cancelled, so the next one must be stored unchanged.
  ASSERT_EQ(emu_->Ctl({"mangle-write", "0", "5"}).exitCode, 0);
  ASSERT_EQ(emu_->Ctl({"mangle-write", "0", "0"}).exitCode, 0);
  EXPECT_EQ(ReadStringDescriptors(writeAndRead()).serialNumber, u"SN0042") << "0 clears";
  EXPECT_EQ(emu_->Ctl({"mangle-write", "0", "many"}).exitCode, 1);
}

// The reply to a write goes out before the flash is flushed, and the bridge comes back only
// once it is, however short its restart; a flush that fails brings it back with a bad checksum.
TEST_F(EmulatorProcessTest, ARestartEndsOnlyOnceTheFlashIsFlushed) {
  // With a restart of 0 ms, the flush is the only thing left that can keep the bridge away.
  ASSERT_TRUE(emu_->Start({"--restart-ms", "0"}));
  const ChipConfiguration custom = CustomRecord(0x3C5A, 0x7A31, u"FLUSH1");
  // Has to be set before the write, or the flush could be over before it is held.
  ASSERT_EQ(emu_->Ctl({"hold-flush", "0", "on"}).exitCode, 0);
  {
    // The helper WriteAndAwaitRestart would time out here, since the bridge does not return until
    // the flush is let go.
    const PortHandle h = OpenAt(0);
    ASSERT_NE(h, kInvalidPortHandle);
    ASSERT_TRUE(WriteConfiguration(*port_, h, custom).ok);
    port_->Close(h);
  }
  EXPECT_EQ(Dump(0), Serialize(custom)) << "in the file before the flush";
  // A restart of 0 ms would long be over: the bridge still waits for its flush.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(Entries(*port_).empty());
  EXPECT_NE(emu_->Ctl({"list"}).out.find("0 restarting"), std::string::npos);
  ASSERT_EQ(emu_->Ctl({"hold-flush", "0", "off"}).exitCode, 0);
  ASSERT_TRUE(WaitForEntries(1));
  PortHandle h = OpenAt(0);
  ASSERT_NE(h, kInvalidPortHandle);
  EXPECT_EQ(ReadRecord(h).FlashEEPROMDetection, kCustomConfigUsed);

  // Takes effect on the next flush, which is the one belonging to the write on the next line.
  ASSERT_EQ(emu_->Ctl({"fail-flush", "0", "1"}).exitCode, 0);
  ASSERT_TRUE(WriteConfiguration(*port_, h, CustomRecord(0x3C5A, 0x7A31, u"FLUSH2")).ok);
  port_->Close(h);
  ASSERT_TRUE(WaitForEntries(1));
  h = OpenAt(0);
  ASSERT_NE(h, kInvalidPortHandle);
  // The bridge runs its default and reports the checksum as bad, although the write itself had
  // replied with success.
  EXPECT_EQ(ReadRecord(h).FlashEEPROMDetection, kCustomConfigInvalid | kCustomChecksumInvalid)
      << "never back looking good";
  EXPECT_NE(emu_->Ctl({"list"}).out.find("checksum=Invalid"), std::string::npos);
  ASSERT_TRUE(WriteConfiguration(*port_, h, custom).ok) << "only COUNT flushes fail";
  port_->Close(h);
  ASSERT_TRUE(WaitForEntries(1));
  h = OpenAt(0);
  ASSERT_NE(h, kInvalidPortHandle);
  EXPECT_EQ(ReadRecord(h).FlashEEPROMDetection, kCustomConfigUsed);
  port_->Close(h);
  EXPECT_EQ(emu_->Ctl({"fail-flush", "0", "many"}).exitCode, 1);
  EXPECT_EQ(emu_->Ctl({"hold-flush", "0", "maybe"}).exitCode, 1);
}

// ---- The flash files.

TEST_F(EmulatorProcessTest, StateFolderMustBePrivate) {
  // Kept apart from the fixture's own state directory, which must still be missing for the last
  // part of the test.
  const std::string state = root_.Path() + "/shared-state";
  const std::string target = root_.Path() + "/real-state";
  struct Case {
    const char* what;
    std::function<void()> prepare;
    const char* message;
  };
  // As with the device directory, chmod sets the exact mode whatever the umask. Any right for
  // group or others is refused, even reading alone.
  const std::vector<Case> refused = {
      {"group readable",
       [&] {
         ::mkdir(state.c_str(), 0750);
         ::chmod(state.c_str(), 0750);
       },
       "open to group or others"},
      {"writable by others",
       [&] {
         ::mkdir(state.c_str(), 0703);
         ::chmod(state.c_str(), 0703);
       },
       "open to group or others"},
      {"a symbolic link",
       [&] {
         ::mkdir(target.c_str(), 0700);
         ::symlink(target.c_str(), state.c_str());
       },
       "symbolic link"},
  };
  for (const Case& c : refused) {
    std::error_code ec;
    // Removes the directory or link of the case before; for the link its target stays.
    std::filesystem::remove_all(state, ec);
    c.prepare();
    const CommandResult r = RunEmulatorCommand(emu_->DeviceDir(), {"--state", state});
    EXPECT_EQ(r.exitCode, 1) << c.what;
    EXPECT_NE(r.err.find("state directory refused"), std::string::npos) << c.what << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
  }
  if (::geteuid() == 0) {
    std::error_code ec;
    std::filesystem::remove_all(state, ec);
    ::mkdir(state.c_str(), 0700);
    ASSERT_EQ(::chown(state.c_str(), 12345, 12345), 0);
    const CommandResult r = RunEmulatorCommand(emu_->DeviceDir(), {"--state", state});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("belongs to another user"), std::string::npos) << r.err;
  }
  // Missing, with missing parents: made private.
  ASSERT_TRUE(emu_->Start());
  struct stat st {};
  ASSERT_EQ(::stat(emu_->StateDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Gives the whole file as it is, and an empty string when it cannot be opened.
std::string FileText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST_F(EmulatorProcessTest, FlashNeverWritesOrReadsThroughALink) {
  ASSERT_TRUE(emu_->Start({"--restart-ms", "20"}));
  const std::string victim = root_.Path() + "/victim";
  std::ofstream(victim) << "precious";
  // A link planted where a store might put its temporary file, and one as the flash file.
  ASSERT_EQ(::symlink(victim.c_str(), (emu_->StateFile(0) + ".new").c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), emu_->StateFile(0).c_str()), 0);
  // The bridge reads its flash at power-up, so the restart makes it meet the link planted while it
  // was running.
  ASSERT_EQ(emu_->Ctl({"restart", "0"}).exitCode, 0);
  ASSERT_TRUE(WaitForEntries(1));
  const CommandResult dump = emu_->Ctl({"dump", "0"});
  EXPECT_EQ(dump.exitCode, 1);
  EXPECT_NE(dump.err.find("symbolic link"), std::string::npos) << dump.err;
  // A flash file that is a link counts as unreadable contents: the bridge still comes back, on its
  // default, with the checksum marked Invalid.
  EXPECT_NE(emu_->Ctl({"list"}).out.find("checksum=Invalid"), std::string::npos);

  const ChipConfiguration custom = CustomRecord(0x3C5A, 0x7A31, u"LINK1");
  WriteAndAwaitRestart(&custom);
  // The write went to a file of its own; had it followed either link, this text would be gone.
  EXPECT_EQ(FileText(victim), "precious");
  struct stat st {};
  // lstat looks at the name itself, where stat would follow a link and report on its target.
  ASSERT_EQ(::lstat(emu_->StateFile(0).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link itself was replaced";
  // 152 bytes of record and 4 more.
  EXPECT_EQ(st.st_size, 156);
  EXPECT_EQ(Dump(0), Serialize(custom));
  // Nothing left behind: the link at the fresh file's name was removed, never followed.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(emu_->StateDir()))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"bridge-0000.rec"}));
}

TEST_F(EmulatorProcessTest, FifoAsFlashFileHoldsNothingUp) {
  // Created in advance, so it needs the private mode or the emulator would refuse it.
  ASSERT_EQ(::mkdir(emu_->StateDir().c_str(), 0700), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, so an emulator that did
  // this plainly would hang in its start.
  ASSERT_EQ(::mkfifo(emu_->StateFile(0).c_str(), 0600), 0);
  ASSERT_TRUE(emu_->Start({"--bridges", "2", "--restart-ms", "20"}));
  const CommandResult dump = emu_->Ctl({"dump", "0"});
  EXPECT_EQ(dump.exitCode, 1);
  EXPECT_NE(dump.err.find("not a regular file"), std::string::npos) << dump.err;
  // One planted while it runs, read at the next power-up.
  ASSERT_EQ(::mkfifo(emu_->StateFile(1).c_str(), 0600), 0);
  ASSERT_EQ(emu_->Ctl({"restart", "1"}).exitCode, 0);
  ASSERT_TRUE(WaitForEntries(2));
  const PortHandle h = OpenAt(1);
  ASSERT_NE(h, kInvalidPortHandle);
  // A FIFO in place of the file is treated like damaged contents, and the bridge is still served.
  EXPECT_EQ(ReadRecord(h).FlashEEPROMDetection, kCustomConfigInvalid | kCustomChecksumInvalid);
  port_->Close(h);
  EXPECT_EQ(emu_->Stop(), 0) << "SIGTERM still ends it";
}

// ---- Control connections that send little or nothing.

std::size_t ResidentKiB(pid_t pid) {
  // Reads the resident size from the Linux process status file, where it is given in kB. The 6
  // skips "VmRSS:", and stoul passes over the blanks that follow. If the file or the line is
  // missing, the result is 0.
  std::ifstream status(Format("/proc/%d/status", static_cast<int>(pid)));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  }
  return 0;
}

TEST_F(EmulatorProcessTest, IdleControlConnectionsCostLittleAndAreDropped) {
  ASSERT_TRUE(emu_->Start());
  const std::string control = emu_->DeviceDir() + "/control";
  // The emulator's process id, from the control socket's peer.
  pid_t pid = 0;
  {
    const int fd = RawConnect(Entries(*port_).at(0).devicePath);
    ASSERT_GE(fd, 0);
    ucred cred{};
    socklen_t size = sizeof cred;
    // SO_PEERCRED on a Unix socket names the process at the other end, which for a bridge's socket
    // is the emulator.
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size), 0);
    ::close(fd);
    pid = cred.pid;
  }
  ASSERT_GT(pid, 0);
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  // Raises the soft limit to the hard one to make room for many sockets, then reads back what is
  // really in force.
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // 64 descriptors are left for everything else this process opens. With a limit of 1024 that
  // makes 960 connections, enough for the minimum of 500 below.
  const std::size_t count = std::min<std::size_t>(2000, limit.rlim_cur - 64);
  ASSERT_GE(count, 500u);

  // Measured before the first connection, so the difference is what the connections cost.
  const std::size_t before = ResidentKiB(pid);
  std::vector<int> fds;
  for (std::size_t i = 0; i < count; ++i) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, control.data(), control.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << i;
    // One letter without a line end is an unfinished command, so the emulator has to keep it and
    // wait for more.
    ASSERT_EQ(::send(fd, "l", 1, MSG_NOSIGNAL), 1);
    fds.push_back(fd);
  }
  // Answered after every connection above was taken in.
  EXPECT_EQ(emu_->Ctl({"list"}).exitCode, 0);
  const std::size_t after = ResidentKiB(pid);
  // 64 KiB each, as a fixed buffer would take, would be over 30 MiB for 500.
  EXPECT_LT(after, before + 16 * 1024)
      << count << " connections: " << before << " KiB, then " << after << " KiB";
  const PortHandle h = OpenAt(0);
  ASSERT_NE(h, kInvalidPortHandle) << "bridges are still served";
  EXPECT_TRUE(ReadConfiguration(*port_, h).ok);
  port_->Close(h);
  // Idle ones are dropped after their deadline.
  EXPECT_TRUE(ClosedByPeer(fds.front(), 30s));
  EXPECT_TRUE(ClosedByPeer(fds.back(), 5s));
  for (int fd : fds) ::close(fd);
}

}  // namespace
}  // namespace kl80x::test
