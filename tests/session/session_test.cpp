// SPDX-License-Identifier: MIT
// The device session on the library's in-process fake driver port: every line in the log file, on
// standard output and in the pane, and the device released on every path out.
#include "kl80x/session/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "kl80x/port/driver_functions.h"
#include "kl80x/port/fake_port.h"
#include "kl80x/test/logged_lines.h"

namespace kl80x {
namespace {

using test::Concat;
using test::D;
using test::DumpOf;
using test::Lines;
using test::U;

// Driver functions as the fake reports them.
constexpr std::uint32_t kFnDriverVersion = port::fn::DriverVersion;
constexpr std::uint32_t kFnReadConfiguration = port::fn::ReadConfiguration;
constexpr std::uint32_t kFnWriteConfiguration = port::fn::WriteConfiguration;
constexpr std::uint32_t kFnControlRequest = port::fn::ControlRequest;
constexpr std::uint32_t kFnEraseConfiguration = port::fn::EraseConfiguration;

// Bytes 0..151 hold their own offset, except that the record starts 01 02 AB CD. Its descriptor
// area breaks the rules for setting, so a write of it is refused.
ChipConfigurationBytes PatternBytes() {
  // The record is 152 bytes long, so each offset fits in one byte and the cast loses nothing.
  ChipConfigurationBytes b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i);
  b[0] = 0x01;
  b[1] = 0x02;
  b[2] = 0xAB;
  b[3] = 0xCD;
  return b;
}

// Sixteen bytes to a row, in pairs, behind their offset in hex. 152 bytes are nine full rows and
// eight bytes more, so the last row starts at 0090 and has four groups. It must change together
// with PatternBytes.
const Lines kPatternDump = {
    {U, "0000: 0102 ABCD 0405 0607 0809 0A0B 0C0D 0E0F"},
    {U, "0010: 1011 1213 1415 1617 1819 1A1B 1C1D 1E1F"},
    {U, "0020: 2021 2223 2425 2627 2829 2A2B 2C2D 2E2F"},
    {U, "0030: 3031 3233 3435 3637 3839 3A3B 3C3D 3E3F"},
    {U, "0040: 4041 4243 4445 4647 4849 4A4B 4C4D 4E4F"},
    {U, "0050: 5051 5253 5455 5657 5859 5A5B 5C5D 5E5F"},
    {U, "0060: 6061 6263 6465 6667 6869 6A6B 6C6D 6E6F"},
    {U, "0070: 7071 7273 7475 7677 7879 7A7B 7C7D 7E7F"},
    {U, "0080: 8081 8283 8485 8687 8889 8A8B 8C8D 8E8F"},
    {U, "0090: 9091 9293 9495 9697"},
};

// The first two numbers are the defaults of FakeDevice, firmwareVersion and driverVersion. The
// library version does not come from the bridge: the tests expect the same line when no bridge
// could be opened.
const Lines kVersionsOk = {
    {U, "Device Firmware Version: 0x0103"},
    {U, "ZEBL Driver Version: 0x00010005"},
    {U, "ZEBL Library Version: 0x01030008"},
    {U, ""},
};

// The newline at the end of the second text belongs to that one logged entry and is not an entry
// of its own.
const Lines kMoreThanOne = {
    {U, "More than one device is connected to the machine!"},
    {U, "Please ensure only one device is connected!\n"},
};

// One fake port installed as the library's port, and one captured logger installed as g_pLogger.
struct Rig {
  // The members are built before this body runs, so the library gets a finished port. A Rig must
  // exist before the first library call of a test.
  Rig() { port::SetActivePort(&fake); }
  // Runs before the members are destroyed, so the library lets go of the port while it still
  // exists.
  ~Rig() { port::SetActivePort(nullptr); }
  // The library holds the address of this object's port, and a copy's destructor would uninstall
  // it while the first Rig is still in use.
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  std::string Add(port::FakeDevice d = {}) { return fake.AddDevice(std::move(d)); }

  // Counts by driver function, not by raw code. Requests that were answered with a failure count
  // too, because the fake logs a request before it decides the answer.
  std::size_t RequestsOf(std::uint32_t function) const {
    const std::vector<port::FakeRequest> all = fake.Requests();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(),
                      [&](const port::FakeRequest& r) { return r.function == function; }));
  }

  // Nothing stays open, in the port and in the library's registry: the first bridge can be
  // opened again.
  void ExpectReleased() {
    // The port's handle count alone would miss a stale entry in the library, so the bridge is also
    // opened again. That needs a bridge at position 0 that can be opened, and it sends requests of
    // its own, so request counts have to be checked before this call.
    EXPECT_EQ(fake.OpenHandles(), 0u);
    DeviceHandle h = nullptr;
    EXPECT_EQ(XQ_Open(PositionArgument(0), OpenByIndex, &h), status::Ok);
    XQ_Release(h);
  }

  port::FakePort fake;
  test::LogCapture log;
};

// A default bridge whose configuration read answers with these bytes.
port::FakeDevice WithStored(ChipConfigurationBytes bytes) {
  port::FakeDevice d;
  d.stored = bytes;
  return d;
}

// Such a bridge is still enumerated and counted, but each open of it ends in a sharing violation.
port::FakeDevice HeldElsewhere() {
  port::FakeDevice d;
  d.heldElsewhere = true;
  return d;
}

// ---- CheckConnectedDevices ----

TEST(CheckConnectedDevices, OneBridgeIsAcceptedSilentlyWithoutOpeningIt) {
  Rig rig;
  rig.Add();
  EXPECT_TRUE(CheckConnectedDevices());
  EXPECT_LOGGED(rig.log, Lines{});
  EXPECT_EQ(rig.fake.Requests().size(), 0u) << "no device is opened by the check";
  EXPECT_EQ(rig.fake.OpenHandles(), 0u);
}

TEST(CheckConnectedDevices, NoBridgeOrAFailedCountIsReportedAsNone) {
  // Both causes must give the same two lines, so a caller cannot tell a failed count from an empty
  // machine by the log.
  for (const bool failCount : {false, true}) {
    SCOPED_TRACE(failCount ? "count query fails" : "no bridge");
    Rig rig;
    // A bridge is present here, so only the failing enumeration can explain the report that there
    // is none.
    if (failCount) {
      rig.Add();
      rig.fake.FailEnumerate(port::win32::kGenFailure);
    }
    EXPECT_FALSE(CheckConnectedDevices());
    EXPECT_LOGGED(rig.log, (Lines{{U, "No device is connected to the machine!"},
                                  {U, "Please connect a device!\n"}}));
  }
}

TEST(CheckConnectedDevices, TwoBridgesOneSuperSpeedOneHeldElsewhereAreListed) {
  Rig rig;
  rig.Add();  // a free KL801 at SuperSpeed
  // The open is refused, so none of this bridge's details can be read: its entry is expected with
  // type 3, ID 0 and empty texts although the fake has values for them.
  rig.Add(HeldElsewhere());

  EXPECT_FALSE(CheckConnectedDevices());
  // Both handles print as 0x0 because this process holds neither bridge. The flags differ: 0x4 for
  // the SuperSpeed bridge, 0x1 for the one that is in use elsewhere.
  EXPECT_LOGGED(
      rig.log,
      Concat(
          {Lines{
               {U, "List of Connected Devices!\n"},
               {U, "Device[0]"},
               {U, "\tFlags: 0x4 [USB 3]\n\tType: 801 [KL80X]\n\tID: 0x3C5A7A31\n\txqHandle: 0x0 "},
               {U, "\tDescription: TORV SuperSpeed-FIFO Bridge"},
               {U, "\tSerialNumber: 000000000001"},
               {U, "Device[1]"},
               {U, "\tFlags: 0x1 [OPENED]\n\tType: 3 \n\tID: 0x00000000\n\txqHandle: 0x0 "},
               {U, "\tDescription: "},
               {U, "\tSerialNumber: "},
               {U, ""},
           },
           kMoreThanOne}));
  EXPECT_EQ(rig.fake.OpenHandles(), 0u) << "the listing releases every bridge it opened";
}

// The remaining flag, type and handle texts: a high-speed KL800 that this process holds open,
// and a full-speed bridge of unknown type.
TEST(CheckConnectedDevices, ListShowsHighSpeedFullSpeedUnknownTypeAndAHandleHeldHere) {
  Rig rig;
  // The zero register word has bit 25 clear, which makes this a KL800. With bcdUSB 0x0210 it is
  // expected to list as USB 2, while 0x0200 on the second bridge gives no speed flag.
  port::FakeDevice kl800;
  kl800.bcdUSB = 0x0210;
  kl800.id = 0x3C5A7A30;
  kl800.idProduct = 0x7A30;
  kl800.registerWord = 0;
  kl800.serialNumber = "KL800SERIAL";
  kl800.description = "Caf\xE9 bridge";  // one byte per character: shown as U+00E9
  rig.Add(kl800);

  port::FakeDevice odd;
  odd.bcdUSB = 0x0200;
  odd.id = 0x12345678;
  odd.idVendor = 0x1234;
  odd.idProduct = 0x5678;
  // The chip type is read from this register. When the read stalls the type stays unknown, which
  // the list shows as 3.
  odd.registerReadable = false;
  odd.serialNumber = "ODD-1";
  odd.description = "Other";
  rig.Add(odd);

  // Held across the check, so the list meets a bridge that this very process has open.
  DeviceHandle mine = nullptr;
  ASSERT_EQ(XQ_Open(PositionArgument(0), OpenByIndex, &mine), status::Ok);
  const std::uint32_t number = HandleNumber(mine);
  // The list prints 0x0 for a bridge that is not held here, so an open handle must give some other
  // number for the expected text to mean anything.
  EXPECT_NE(number, 0u);
  EXPECT_EQ(HandleNumber(nullptr), 0u);

  EXPECT_FALSE(CheckConnectedDevices());
  // Released before the last check of OpenHandles, so the 0 expected there covers this handle as
  // well as those the listing opened.
  XQ_Release(mine);

  // Put together at run time because the handle's number is not known beforehand. The flags stay
  // at 0x2: a bridge held here is marked by the text after its handle, not by the opened flag.
  const std::string held =
      "\tFlags: 0x2 [USB 2]\n\tType: 800 [KL80X]\n\tID: 0x3C5A7A30\n\txqHandle: 0x" +
      Format("%x", number) + " [Already open]";
  // The single byte E9 of the description arrives in the log as C3 A9, the UTF-8 form of U+00E9.
  EXPECT_LOGGED(rig.log,
                Concat({Lines{
                            {U, "List of Connected Devices!\n"},
                            {U, "Device[0]"},
                            {U, held},
                            {U, "\tDescription: Caf\xC3\xA9 bridge"},
                            {U, "\tSerialNumber: KL800SERIAL"},
                            {U, "Device[1]"},
                            {U, "\tFlags: 0x0 \n\tType: 3 \n\tID: 0x12345678\n\txqHandle: 0x0 "},
                            {U, "\tDescription: Other"},
                            {U, "\tSerialNumber: ODD-1"},
                            {U, ""},
                        },
                        kMoreThanOne}));
  EXPECT_EQ(rig.fake.OpenHandles(), 0u);
}

// Texts that fill their fields without a NUL end at the field's size.
TEST(CheckConnectedDevices, EntryTextsWithoutNulStopAtTheirFields) {
  // No Rig is needed: the entry is made by hand and printed directly, so no port takes part.
  test::LogCapture log;
  DeviceListEntry entry;
  // Together 0x5. The expected text has only [USB 3], so the speed is shown in preference to
  // [OPENED].
  entry.Flags = Usb3 | Opened;
  entry.Type = 0xFFFFFFFF;  // printed as signed decimal
  entry.ID = 0xABCDEF01;
  // Each character of both arrays is set, which leaves no NUL to stop at. The expected texts are
  // therefore exactly 16 and 32 characters long.
  for (char& c : entry.SerialNumber) c = 'S';
  for (char& c : entry.Description) c = 'D';
  // Never dereferenced: the listing only prints a handle's number, and its bytes follow the
  // description directly, so reading on would show them.
  entry.xqHandle = reinterpret_cast<DeviceHandle>(static_cast<std::uintptr_t>(0x4141414141414140));
  LogDeviceListEntry(7, entry);
  EXPECT_LOGGED(log, (Lines{
                         {U, "Device[7]"},
                         {U, "\tFlags: 0x5 [USB 3]\n\tType: -1 \n\tID: 0xABCDEF01\n\txqHandle: 0x" +
                                 Format("%x", HandleNumber(entry.xqHandle)) + " [Already open]"},
                         {U, "\tDescription: " + std::string(32, 'D')},
                         {U, "\tSerialNumber: " + std::string(16, 'S')},
                     }));
}

// Bridges come or go between the count and the refresh: the list shows the smaller number, and
// none at all when the refresh finds nothing.
TEST(CheckConnectedDevices, ListShowsTheSmallerOfCountAndRefresh) {
  // atCount bridges exist when the check counts them, and atRefresh when it fetches the list.
  struct Case {
    const char* name;
    int atCount;
    int atRefresh;
  };
  for (const Case c :
       {Case{"one unplugged", 3, 2}, Case{"one plugged in", 2, 3}, Case{"all unplugged", 2, 0}}) {
    SCOPED_TRACE(c.name);
    Rig rig;
    std::vector<std::string> paths;
    for (int i = 0; i < c.atCount; ++i) {
      port::FakeDevice d;
      d.serialNumber = "SN" + std::to_string(i);
      // Kept because the hook removes bridges by path.
      paths.push_back(rig.Add(d));
    }
    // The first enumeration is the count's; the change lands before the refresh's.
    rig.fake.OnEnumerate([&](port::FakePort& p, int earlier) {
      // The argument is the number of enumerations before this one: 0 at the count and 1 at the
      // refresh. Only the second call may change the bridges.
      if (earlier != 1) return;
      for (int i = c.atCount; i < c.atRefresh; ++i) {
        port::FakeDevice d;
        d.serialNumber = "SN" + std::to_string(i);
        p.AddDevice(d);
      }
      // Removes from the end, so the bridges that stay keep their positions: going from 3 to 2
      // removes paths[2] and leaves SN0 and SN1.
      for (int i = c.atCount; i > c.atRefresh; --i) p.RemoveDevice(paths[i - 1]);
    });

    EXPECT_FALSE(CheckConnectedDevices());
    Lines want;
    // The three cases give 2, 2 and 0.
    const int shown = std::min(c.atCount, c.atRefresh);
    // With nothing to show, the heading and the closing empty line are left out too.
    if (shown > 0) {
      want.push_back({U, "List of Connected Devices!\n"});
      for (int i = 0; i < shown; ++i) {
        want.push_back({U, "Device[" + std::to_string(i) + "]"});
        want.push_back(
            {U, "\tFlags: 0x4 [USB 3]\n\tType: 801 [KL80X]\n\tID: 0x3C5A7A31\n\txqHandle: 0x0 "});
        want.push_back({U, "\tDescription: TORV SuperSpeed-FIFO Bridge"});
        want.push_back({U, "\tSerialNumber: SN" + std::to_string(i)});
      }
      want.push_back({U, ""});
    }
    // The closing advice depends on the count, which is at least 2 in each case, and so it follows
    // even when the list is empty.
    EXPECT_LOGGED(rig.log, Concat({want, kMoreThanOne}));
    EXPECT_EQ(rig.fake.OpenHandles(), 0u);
  }
}

// ---- ReadConfigureSettings ----

TEST(ReadConfigureSettings, ReadOfFirmware0103FillsTheRecordAndDumpsIt) {
  Rig rig;
  rig.Add(WithStored(PatternBytes()));

  // Starts as zeros, so the comparison with the pattern below shows that the read filled it.
  ChipConfiguration record{};
  std::atomic<std::uint32_t> firmware{0};
  EXPECT_TRUE(ReadConfigureSettings(&record, firmware));
  EXPECT_EQ(firmware.load(), 0x0103u);
  EXPECT_EQ(Serialize(record), PatternBytes());
  EXPECT_LOGGED(
      rig.log, Concat({Lines{{D, "RecvData"}}, kVersionsOk,
                       Lines{{D, "\tReadConfigureSettings SUCCESSFUL!"}, {U, "READ CONFIGURATION"}},
                       kPatternDump, Lines{{U, ""}, {D, ""}}}));
  rig.ExpectReleased();
}

TEST(ReadConfigureSettings, OpenFailureLogsTheTenLinesAndZeroesTheFirmwareVersion) {
  for (const bool bridge : {false, true}) {
    SCOPED_TRACE(bridge ? "bridge held elsewhere" : "no bridge");
    Rig rig;
    if (bridge) rig.Add(HeldElsewhere());

    ChipConfiguration record{};
    // Starts with a valid version, so the 0 expected below proves that a failed open overwrites
    // the old value and does not leave it standing.
    std::atomic<std::uint32_t> firmware{0x0103};
    EXPECT_FALSE(ReadConfigureSettings(&record, firmware));
    EXPECT_EQ(firmware.load(), 0u);
    // A failed open does not end the operation: both version queries and the read still run, and
    // each reports its own failure. Only the library version keeps its normal value.
    EXPECT_LOGGED(
        rig.log,
        (Lines{
            {D, "RecvData"},
            {D, "\tCDeviceCommunication::Open FAILED! XQ_Open"},
            {D, "\tCDeviceCommunication::GetFirmwareVersion FAILED! XQ_GetFirmwareVersion [0x1]"},
            {U, "Device Firmware Version: 0x0000"},
            {D, "\tCDeviceCommunication::GetDriverVersion FAILED! XQ_GetDriverVersion [0x1]"},
            {U, "ZEBL Driver Version: 0x00000000"},
            {U, "ZEBL Library Version: 0x01030008"},
            {U, ""},
            {D, "\tCDeviceCommunication::Read FAILED! Invalid handle"},
            {U, "ERROR. Read operation failed!"},
            {D, ""},
        }));
    EXPECT_EQ(rig.fake.OpenHandles(), 0u);
    EXPECT_EQ(rig.fake.Requests().size(), 0u) << "nothing is sent without a handle";
  }
}

// A failing query is reported with its status and tried once only: each fault lasts for one
// request, so a retry would have hidden it.
TEST(ReadConfigureSettings, EachFailingQueryIsReportedOnceAndTheBridgeReleased) {
  // One injected failure and what it must lead to: versions is the block of version lines and
  // outcome is what the read logs after it.
  struct Case {
    const char* name;
    std::uint32_t function;
    std::uint32_t error;
    int times;  // the open's identification sends one control request before the queries
    bool read;
    std::uint32_t firmware;
    Lines versions;
    Lines outcome;
  };
  // Shared by the first two cases, since a version query that fails does not stop the
  // configuration read.
  const Lines readOk =
      Concat({Lines{{D, "\tReadConfigureSettings SUCCESSFUL!"}, {U, "READ CONFIGURATION"}},
              kPatternDump, Lines{{U, ""}}});
  // In the first case the failure lasts for two control requests: the identification during the
  // open uses up one and the firmware query the other. With one, the query would succeed. The last
  // two cases inject the same port error but expect different statuses, 0x4 and 0x1e, because the
  // status depends on the operation that failed.
  const Case cases[] = {
      {"firmware query fails",
       kFnControlRequest,
       port::win32::kGenFailure,
       2,
       true,
       0,
       {{D, "\tCDeviceCommunication::GetFirmwareVersion FAILED! XQ_GetFirmwareVersion [0x20]"},
        {U, "Device Firmware Version: 0x0000"},
        {U, "ZEBL Driver Version: 0x00010005"},
        {U, "ZEBL Library Version: 0x01030008"},
        {U, ""}},
       readOk},
      {"driver query fails",
       kFnDriverVersion,
       port::win32::kDeviceNotConnected,
       1,
       true,
       0x0103,
       {{U, "Device Firmware Version: 0x0103"},
        {D, "\tCDeviceCommunication::GetDriverVersion FAILED! XQ_GetDriverVersion [0x4]"},
        {U, "ZEBL Driver Version: 0x00000000"},
        {U, "ZEBL Library Version: 0x01030008"},
        {U, ""}},
       readOk},
      {"configuration read fails",
       kFnReadConfiguration,
       port::win32::kDeviceNotConnected,
       1,
       false,
       0x0103,
       kVersionsOk,
       {{D, "\tCDeviceCommunication::Read FAILED! XQ_GetChipConfiguration [0x1e]"},
        {U, "ERROR. Read operation failed!"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.Add(WithStored(PatternBytes()));
    rig.fake.FailFunction(c.function, c.error, c.times);

    ChipConfiguration record{};
    // No case expects 0xFFFF, so each of them shows that the version was stored, also when it is
    // 0.
    std::atomic<std::uint32_t> firmware{0xFFFF};
    EXPECT_EQ(ReadConfigureSettings(&record, firmware), c.read);
    EXPECT_EQ(firmware.load(), c.firmware);
    EXPECT_LOGGED(rig.log, Concat({Lines{{D, "RecvData"}}, c.versions, c.outcome, Lines{{D, ""}}}));
    // The failed request is in the log as well, so a second attempt would make this 2.
    EXPECT_EQ(rig.RequestsOf(kFnReadConfiguration), 1u) << "never retried";
    rig.ExpectReleased();
  }
}

// ---- WriteConfigureSettings ----

TEST(WriteConfigureSettings, WriteDumpsTheRecordAndStoresIt) {
  Rig rig;
  const std::string path = rig.Add();
  ChipConfiguration record = DefaultConfiguration();
  record.OptionalFeatureSupport |= 0x0C00;  // bits the library clears before sending
  // Taken before the call, with the extra bits still set: the log must show the record as the
  // caller passed it, not as it is sent.
  const Lines dump = DumpOf(record);

  EXPECT_TRUE(WriteConfigureSettings(&record));
  EXPECT_LOGGED(rig.log,
                Concat({Lines{{D, "SendData"}, {U, "WRITE CONFIGURATION"}}, dump,
                        Lines{{U, ""}, {D, "\tWriteConfigureSettings SUCCESSFUL!"}, {D, "\n\n"}}}));
  // What the chip must hold is the default record after the library's own clearing, so the bits
  // added above must not arrive there.
  ChipConfiguration sent = DefaultConfiguration();
  ClearBitsClearedOnSet(sent);
  EXPECT_EQ(rig.fake.Device(path).stored, Serialize(sent));
  rig.ExpectReleased();
}

TEST(WriteConfigureSettings, RecordRefusedByTheCheckForSettingFailsWithBadParameter) {
  Rig rig;
  rig.Add();
  // Valid as bytes but refused by the library's check. The dump is logged before that check, so it
  // appears although the write fails.
  ChipConfiguration record = Deserialize(PatternBytes());

  EXPECT_FALSE(WriteConfigureSettings(&record));
  EXPECT_LOGGED(
      rig.log,
      Concat({Lines{{D, "SendData"}, {U, "WRITE CONFIGURATION"}}, kPatternDump,
              Lines{{U, ""},
                    {D, "\tCDeviceCommunication::Write FAILED! XQ_SetChipConfiguration [0x6]"},
                    {U, "ERROR. Write operation failed!"},
                    {D, "\n\n"}}}));
  EXPECT_EQ(rig.RequestsOf(kFnWriteConfiguration), 0u) << "a refused record reaches no driver";
  rig.ExpectReleased();
}

// A null record asks for an erase. It shares the opening, closing and failure lines with a write
// but has no heading or dump.
TEST(WriteConfigureSettings, EraseSendsNoRecordAndDumpsNothing) {
  struct Case {
    const char* name;
    bool bridge;
    std::uint32_t eraseError;  // 0: the erase succeeds
    bool erased;
    Lines lines;
  };
  const Case cases[] = {
      {"erase succeeds",
       true,
       0,
       true,
       {{D, "SendData"}, {D, "\tWriteConfigureSettings SUCCESSFUL!"}, {D, "\n\n"}}},
      {"erase request fails",
       true,
       port::win32::kDevNotExist,
       false,
       {{D, "SendData"},
        {D, "\tCDeviceCommunication::Write FAILED! XQ_SetChipConfiguration [0x1e]"},
        {U, "ERROR. Write operation failed!"},
        {D, "\n\n"}}},
      {"no bridge to open",
       false,
       0,
       false,
       {{D, "SendData"},
        {D, "\tCDeviceCommunication::Open FAILED! XQ_Open"},
        {D, "\tCDeviceCommunication::Write FAILED! Invalid handle"},
        {U, "ERROR. Write operation failed!"},
        {D, "\n\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    if (c.bridge) rig.Add(WithStored(PatternBytes()));
    // The 0 has to be skipped here, because a failure set with error 0 would still make the
    // request fail.
    if (c.eraseError != 0) rig.fake.FailFunction(kFnEraseConfiguration, c.eraseError);

    EXPECT_EQ(WriteConfigureSettings(nullptr), c.erased);
    EXPECT_LOGGED(rig.log, c.lines);
    EXPECT_EQ(rig.RequestsOf(kFnEraseConfiguration), c.bridge ? 1u : 0u)
        << "one erase request, never retried";
    EXPECT_EQ(rig.RequestsOf(kFnWriteConfiguration), 0u);
    // An erase still carries a full-size input of 152 zero bytes, since the driver request needs a
    // buffer of that length.
    for (const port::FakeRequest& r : rig.fake.Requests()) {
      if (r.function == kFnEraseConfiguration) {
        EXPECT_EQ(r.in, std::vector<std::uint8_t>(kChipConfigurationSize, 0));
      }
    }
    // ExpectReleased opens the first bridge and could not succeed in the case without one, so only
    // the port's handles are counted.
    EXPECT_EQ(rig.fake.OpenHandles(), 0u);
  }
}

// ---- Identifiers ----

TEST(DeviceCommunication, UnexpectedIdentifiersAreWarnedAboutAndTheDeviceIsStillUsed) {
  struct Case {
    std::uint32_t id;
    const char* warning;  // null: none expected
  };
  // The upper half of the ID is the vendor and the lower half the product: 0x3C5A1234 is reported
  // as VID=0x3c5a PID=0x1234. One case has an unexpected product and one an unexpected vendor.
  const Case cases[] = {
      {0x3C5A7A30, nullptr},
      {0x3C5A7A31, nullptr},
      {0x3C5A1234, "\tCDeviceCommunication::Open WARNING! XQ_GetVIDPID VID=0x3c5a PID=0x1234"},
      {0xABCD7A31, "\tCDeviceCommunication::Open WARNING! XQ_GetVIDPID VID=0xabcd PID=0x7a31"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Format("ID 0x%08X", c.id));
    Rig rig;
    port::FakeDevice d = WithStored(PatternBytes());
    // Changes only the answer to the device information request. The device descriptor keeps its
    // usual vendor and product, so the warning must come from this ID.
    d.id = c.id;
    rig.Add(d);
    const Lines warning = c.warning ? Lines{{D, c.warning}} : Lines{};

    ChipConfiguration record{};
    std::atomic<std::uint32_t> firmware{0};
    EXPECT_TRUE(ReadConfigureSettings(&record, firmware));
    EXPECT_TRUE(WriteConfigureSettings(nullptr));
    // The read and the erase each open the bridge for themselves, so the warning is expected once
    // in each of them.
    EXPECT_LOGGED(
        rig.log,
        Concat({Lines{{D, "RecvData"}}, warning, kVersionsOk,
                Lines{{D, "\tReadConfigureSettings SUCCESSFUL!"}, {U, "READ CONFIGURATION"}},
                kPatternDump, Lines{{U, ""}, {D, ""}, {D, "SendData"}}, warning,
                Lines{{D, "\tWriteConfigureSettings SUCCESSFUL!"}, {D, "\n\n"}}}));
    EXPECT_EQ(rig.fake.OpenHandles(), 0u);
  }
}

// ---- Without a logger ----

TEST(DeviceCommunication, EveryOperationRunsWithoutALogger) {
  Rig rig;
  // Two bridges make the check below go through the whole listing. The pattern is on the first,
  // which is the one that the read and the writes open.
  rig.Add(WithStored(PatternBytes()));
  rig.Add();
  // Cleared after Rig has installed its logger. The capture itself lives on, so a line that still
  // reached it would fail the last check.
  g_pLogger = nullptr;

  EXPECT_FALSE(CheckConnectedDevices());
  ChipConfiguration record{};
  std::atomic<std::uint32_t> firmware{0};
  EXPECT_TRUE(ReadConfigureSettings(&record, firmware));
  EXPECT_EQ(firmware.load(), 0x0103u);
  EXPECT_EQ(Serialize(record), PatternBytes());
  ChipConfiguration refused = Deserialize(PatternBytes());
  EXPECT_FALSE(WriteConfigureSettings(&refused));
  // Comes after the read because an erase sets the stored bytes to zero.
  EXPECT_TRUE(WriteConfigureSettings(nullptr));
  EXPECT_EQ(rig.fake.OpenHandles(), 0u);
  EXPECT_LOGGED(rig.log, Lines{});
}

}  // namespace
}  // namespace kl80x
