// SPDX-License-Identifier: MIT
// The real window driving a real bridge emulator: Read, Write and Erase through the form, with
// the workers reaching the widgets only through the window's thread; the command buttons while a
// command runs; and the window closed while a Read is retrying or a Write is in flight.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <unistd.h>

#include <cctype>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gui_test_application.h"
#include "kl80x/app/control_ids.h"
#include "kl80x/app/setwell_dlg.h"
#include "kl80x/app/single_instance.h"
#include "kl80x/config/chip_configuration.h"
#include "kl80x/test/emulator_process.h"
#include "kl80x/test/temp_dir.h"

namespace ids = kl80x::ids;

namespace {

const char* const kLogName = "KL80XChipConfigurationProg.log";

#if defined(__SANITIZE_THREAD__)
constexpr bool kUnderThreadSanitizer = true;
#else
constexpr bool kUnderThreadSanitizer = false;
#endif

// Handles the window's events until `done` holds; false after `ms` milliseconds, a bound that
// only keeps a broken run from hanging, generous enough for a loaded machine under a sanitizer.
bool PumpUntil(const std::function<bool()>& done, int ms = 120000) {
  QDeadlineTimer deadline(ms);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

// Handles the window's events for `ms` milliseconds.
void PumpFor(int ms) {
  QDeadlineTimer deadline(ms);
  while (!deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// The record's bytes as the emulator takes them: 304 hex digits.
std::string Hex(const kl80x::ChipConfigurationBytes& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (const std::uint8_t b : bytes) {
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 0xF]);
  }
  return s;
}

// 152 bytes from hex text with blanks between the bytes; nothing when the text holds another
// number of bytes or anything else.
std::optional<kl80x::ChipConfigurationBytes> ParseRecord(const std::string& text) {
  kl80x::ChipConfigurationBytes bytes{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (std::isspace(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    if (n == bytes.size() || i + 1 >= text.size() ||
        !std::isxdigit(static_cast<unsigned char>(text[i])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 1])))
      return std::nullopt;
    bytes[n++] = static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16));
    i += 2;
  }
  if (n != bytes.size()) return std::nullopt;
  return bytes;
}

// A configuration unlike the default in every field the form shows: 190 Mode with one IN pipe,
// bus-powered without remote wakeup, battery charging with four distinct pin pairs, the
// underrun rule on the bus width, notifications on channels 2 and 4.
kl80x::ChipConfiguration CustomRecord() {
  kl80x::ChipConfiguration r = kl80x::DefaultConfiguration();
  r.VendorID = 0x1234;
  r.ProductID = 0x7A30;
  EXPECT_TRUE(
      kl80x::BuildStringDescriptors(r, u"E2E Works", u"End-to-end FIFO Bridge", u"E2E0001"));
  r.PowerAttributes = 0x80;
  r.PowerConsumption = 500;
  r.FIFOClock = 1;
  r.FIFOMode = 0;
  r.ChannelConfig = 4;
  r.MSIOControl = kl80x::kMSIOControlFixedBits | (3u << 4) | 2u;  // clock 18 Ohm, data 25 Ohm
  r.GPIOControl = (2u << 10) | (1u << 8);                         // GPIO1 25 Ohm, GPIO0 35 Ohm
  r.OptionalFeatureSupport = kl80x::kBatteryChargingEnabled | kl80x::kDisableCancelOnUnderrun |
                             kl80x::kUnderrunDisabledMask | (1u << 3) | (1u << 5);
  r.BCGPIOPinConfig = (1u << 6) | (3u << 4) | (0u << 2) | 2u;  // DCP 01, CDP 11, SDP 00, Default 10
  r.bInterval = 4;
  return r;
}

// Counts how often a widget was disabled, as an event: every command disables its buttons once,
// and a count cannot miss a command that starts and ends between two looks at the buttons.
class DisableCounter final : public QObject {
 public:
  explicit DisableCounter(QWidget* widget) : widget_(widget) { widget->installEventFilter(this); }
  int Count() const { return count_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == widget_ && event->type() == QEvent::EnabledChange && !widget_->isEnabled())
      ++count_;
    return false;
  }

 private:
  QWidget* widget_;
  int count_ = 0;  // on the window's thread only
};

class WindowDevice : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kl80x::test::EnsureTestApplication("gui_window_device_test");
    // The process's logger opens its file once, in the directory current at the first window:
    // one directory for the whole run, so that later tests still find the log.
    static QTemporaryDir logDir;
    ASSERT_TRUE(logDir.isValid());
    ASSERT_TRUE(QDir::setCurrent(logDir.path()));
  }

  void SetUp() override {
    logStart_ = QFile(kLogName).size();  // LogCount looks at this test's lines only
    qputenv("ZEBL_DEVICE_DIR", QByteArray::fromStdString(emulator_.DeviceDir()));
    // The tests write identities of their own, which the emulated driver binds only when told to.
    ASSERT_TRUE(emulator_.Start({"--bridges", "1", "--restart-ms", "50", "--bind-identity", "any"}))
        << "the emulator did not come up";

    kl80x::CSetwellDlg::Options options;
    // Not shown: painting would run on Qt's own pooled threads, which ThreadSanitizer cannot
    // follow. The commands and the form work the same on a hidden window.
    dlg_ = std::make_unique<kl80x::CSetwellDlg>(options);
    commandsStarted_ = std::make_unique<DisableCounter>(dlg_->Control(ids::kReadButton));
  }

  void TearDown() override {
    commandsStarted_.reset();
    dlg_.reset();
    emulator_.Stop();
  }

  bool Ctl(const std::vector<std::string>& args) { return emulator_.Ctl(args).exitCode == 0; }
  // What `ctl dump 0` prints: the record stored in bridge 0's flash.
  std::optional<kl80x::ChipConfigurationBytes> Dump() {
    const kl80x::test::CommandResult dump = emulator_.Ctl({"dump", "0"});
    if (dump.exitCode != 0) return std::nullopt;
    return ParseRecord(dump.out);
  }
  // Programs bridge 0's flash; the chip runs the record from then on.
  bool Program(const kl80x::ChipConfiguration& record) {
    return Ctl({"set", "0", "record", Hex(kl80x::Serialize(record))});
  }

  QString Text(int id) { return qobject_cast<QLineEdit*>(dlg_->Control(id))->text(); }
  void SetText(int id, const QString& text) {
    qobject_cast<QLineEdit*>(dlg_->Control(id))->setText(text);
  }
  bool Checked(int id) { return qobject_cast<QAbstractButton*>(dlg_->Control(id))->isChecked(); }
  // A click as the user makes it: the control's own rule runs.
  void Click(int id) { qobject_cast<QAbstractButton*>(dlg_->Control(id))->click(); }
  int Position(int id) { return qobject_cast<QComboBox*>(dlg_->Control(id))->currentIndex(); }
  void Select(int id, int position) {
    qobject_cast<QComboBox*>(dlg_->Control(id))->setCurrentIndex(position);
  }
  bool Enabled(int id) { return dlg_->Control(id)->isEnabled(); }

  // What the form shows, control by control.
  struct Shown {
    std::vector<std::pair<int, QString>> texts;
    std::vector<std::pair<int, bool>> checks;
    std::vector<std::pair<int, int>> positions;
    std::vector<std::pair<int, bool>> enabled;
  };
  void ExpectShows(const Shown& shown) {
    for (const auto& [id, text] : shown.texts) EXPECT_EQ(Text(id), text) << "control " << id;
    for (const auto& [id, on] : shown.checks) EXPECT_EQ(Checked(id), on) << "control " << id;
    for (const auto& [id, pos] : shown.positions) EXPECT_EQ(Position(id), pos) << "control " << id;
    for (const auto& [id, on] : shown.enabled) EXPECT_EQ(Enabled(id), on) << "control " << id;
  }
  bool Idle() {
    return dlg_->Control(ids::kReadButton)->isEnabled() &&
           dlg_->Control(ids::kWriteButton)->isEnabled() &&
           dlg_->Control(ids::kEraseButton)->isEnabled();
  }
  // Clicks a command button and handles events until the command it started has finished: its
  // disabling of the buttons has been counted and they are back.
  bool RunCommand(int button) {
    const int started = commandsStarted_->Count();
    qobject_cast<QAbstractButton*>(dlg_->Control(button))->click();
    return PumpUntil([&] { return commandsStarted_->Count() > started; }) &&
           PumpUntil([&] { return Idle(); });
  }
  // How often `text` appears in the log lines of this test.
  qsizetype LogCount(const char* text) const {
    QFile file(kLogName);
    return file.open(QIODevice::ReadOnly) && file.seek(logStart_) ? file.readAll().count(text) : -1;
  }

  kl80x::test::TempDir root_;
  kl80x::test::EmulatorProcess emulator_{root_.Path()};
  qint64 logStart_ = 0;
  std::unique_ptr<kl80x::CSetwellDlg> dlg_;
  std::unique_ptr<DisableCounter> commandsStarted_;
};

TEST_F(WindowDevice, WriteThenReadCarriesTheFormThroughTheChip) {
  SetText(ids::kSerialNumber, "WINDOW42");
  SetText(ids::kVendorId, "0x1234");
  ASSERT_TRUE(RunCommand(ids::kWriteButton));

  // Another text in the form, so that only the read can bring the written one back.
  SetText(ids::kSerialNumber, "changed");
  SetText(ids::kVendorId, "0x0000");
  ASSERT_TRUE(RunCommand(ids::kReadButton));
  EXPECT_EQ(Text(ids::kSerialNumber), QString("WINDOW42"));
  EXPECT_EQ(Text(ids::kVendorId), QString("0x1234"));
  // The emulated firmware is newer than 0x0102: the read stored it and enabled the interval.
  EXPECT_EQ(dlg_->Commands().m_firmwareVersion.load(), 0x0103u);
  EXPECT_TRUE(dlg_->Control(ids::kInterval)->isEnabled());
}

TEST_F(WindowDevice, ClosingDuringReadRetriesEndsTheCommandAtOnce) {
  ASSERT_TRUE(Ctl({"fail", "0", "ReadConfiguration", "100", "31"}));
  qobject_cast<QAbstractButton*>(dlg_->Control(ids::kReadButton))->click();
  // The first attempt has failed; the worker now waits a second before the next.
  ASSERT_TRUE(PumpUntil([&] { return LogCount("FAILED! XQ_GetChipConfiguration") >= 1; }));
  // Counted just before the close, as a slow machine may have started further attempts by now.
  const qsizetype before = LogCount("FAILED! XQ_GetChipConfiguration");
  dlg_->reject();
  // The worker has ended: no attempt beyond the one in flight when the window closed.
  const qsizetype attempts = LogCount("FAILED! XQ_GetChipConfiguration");
  EXPECT_GE(attempts, 1);
  EXPECT_LE(attempts, before + 1);
  EXPECT_TRUE(dlg_->Commands().StopRequested());
}

TEST_F(WindowDevice, ReadFillsTheFormWithWhatTheChipRuns) {
  ASSERT_TRUE(Program(CustomRecord()));
  ASSERT_TRUE(RunCommand(ids::kReadButton));

  EXPECT_EQ(LogCount("Config Used\t\t: CUSTOM"), 1) << "the chip did not run the programmed record";
  ExpectShows({
      .texts = {{ids::kVendorId, "0x1234"},
                {ids::kProductId, "0x7A30"},
                {ids::kManufacturer, "E2E Works"},
                {ids::kDescription, "End-to-end FIFO Bridge"},
                {ids::kSerialNumber, "E2E0001"},
                {ids::kMaxPower, "500"},
                {ids::kInterval, "4"}},
      .checks = {{ids::kBusPowered, true},
                 {ids::kSelfPowered, false},
                 {ids::kRemoteWakeup, false},
                 {ids::kBatteryCharging, true},
                 {ids::kIgnoreSessionUnderrun, true},
                 {ids::kOnMaxPacketSize, false},
                 {ids::kOnBusWidth, true},
                 {ids::kNotificationCh1, false},
                 {ids::kNotificationCh2, true},
                 {ids::kNotificationCh3, false},
                 {ids::kNotificationCh4, true}},
      .positions = {{ids::kFifoClock, 1},
                    {ids::kFifoMode, 0},
                    {ids::kChannelConfig, 4},
                    {ids::kFifoDataStrength, 2},
                    {ids::kFifoClockStrength, 3},
                    {ids::kGpio0Strength, 1},
                    {ids::kGpio1Strength, 2},
                    {ids::kPinDcp, 1},
                    {ids::kPinCdp, 3},
                    {ids::kPinSdp, 0},
                    {ids::kPinDefault, 2}},
      // Battery charging enables the pin lists; firmware 0x0103 offers the interval and both
      // session-close options.
      .enabled = {{ids::kPinDcp, true},
                  {ids::kPinCdp, true},
                  {ids::kPinSdp, true},
                  {ids::kPinDefault, true},
                  {ids::kInterval, true},
                  {ids::kOnMaxPacketSize, true},
                  {ids::kOnBusWidth, true}},
  });
}

TEST_F(WindowDevice, WriteStoresTheEditedFormByteForByte) {
  // A read first, as the user would: only a chip with newer firmware offers the bus-width option.
  ASSERT_TRUE(RunCommand(ids::kReadButton));
  ASSERT_EQ(dlg_->Commands().m_firmwareVersion.load(), 0x0103u);

  SetText(ids::kVendorId, "0xBEEF");
  SetText(ids::kProductId, "0x7A30");
  SetText(ids::kManufacturer, "Acme");
  SetText(ids::kDescription, "Acme FIFO Bridge Rev B");
  SetText(ids::kSerialNumber, "SN0042");
  Click(ids::kBusPowered);
  Click(ids::kRemoteWakeup);  // off
  SetText(ids::kMaxPower, "250");
  Select(ids::kFifoClock, 1);      // 66 MHz
  Select(ids::kFifoMode, 0);       // 190 Mode, by program: no rule runs ...
  Select(ids::kChannelConfig, 1);  // ... so "2 Channels" stays shown until the write
  Select(ids::kFifoDataStrength, 3);
  Select(ids::kFifoClockStrength, 1);
  Select(ids::kGpio0Strength, 2);
  Select(ids::kGpio1Strength, 3);
  Click(ids::kBatteryCharging);
  Select(ids::kPinDcp, 0);
  Select(ids::kPinCdp, 1);
  Select(ids::kPinSdp, 2);
  Select(ids::kPinDefault, 3);
  Click(ids::kIgnoreSessionUnderrun);
  Click(ids::kOnBusWidth);
  Click(ids::kNotificationCh1);
  Click(ids::kNotificationCh3);
  SetText(ids::kInterval, "12");
  ASSERT_TRUE(RunCommand(ids::kWriteButton));
  EXPECT_EQ(LogCount("WriteConfigureSettings SUCCESSFUL!"), 1);

  kl80x::ChipConfiguration expected = kl80x::DefaultConfiguration();
  expected.VendorID = 0xBEEF;
  expected.ProductID = 0x7A30;
  ASSERT_TRUE(
      kl80x::BuildStringDescriptors(expected, u"Acme", u"Acme FIFO Bridge Rev B", u"SN0042"));
  expected.PowerAttributes = 0x80;
  expected.PowerConsumption = 250;
  expected.FIFOClock = 1;
  expected.FIFOMode = 0;
  expected.ChannelConfig = 2;  // 190 Mode has no two channels: one channel is written
  expected.MSIOControl = kl80x::kMSIOControlFixedBits | (1u << 4) | 3u;
  expected.GPIOControl = (3u << 10) | (2u << 8);
  expected.OptionalFeatureSupport = 0x0001 | 0x0002 | 0x03C0 | 0x0004 | 0x0010;
  expected.BCGPIOPinConfig = (0u << 6) | (1u << 4) | (2u << 2) | 3u;
  expected.bInterval = 12;
  expected.Reserved = 0;
  expected.FlashEEPROMDetection = 0;

  const std::optional<kl80x::ChipConfigurationBytes> stored = Dump();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(Hex(*stored), Hex(kl80x::Serialize(expected)));
  EXPECT_EQ(Position(ids::kChannelConfig), 2) << "the form shows what was written";
}

TEST_F(WindowDevice, EraseThenShowsTheDefaultConfiguration) {
  ASSERT_TRUE(Program(CustomRecord()));
  ASSERT_TRUE(RunCommand(ids::kReadButton));
  ASSERT_EQ(Text(ids::kVendorId), QString("0x1234"));

  ASSERT_TRUE(RunCommand(ids::kEraseButton));
  EXPECT_EQ(LogCount("Config Used\t\t: DEFAULT"), 1);
  EXPECT_EQ(LogCount("Custom Config Validity\t: Invalid"), 1);
  const std::optional<kl80x::ChipConfigurationBytes> stored = Dump();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(Hex(*stored), Hex(kl80x::ChipConfigurationBytes{})) << "an erase stores zeros";

  ExpectShows({
      .texts = {{ids::kVendorId, "0x3C5A"},
                {ids::kProductId, "0x7A31"},
                {ids::kManufacturer, "TORV"},
                {ids::kDescription, "TORV SuperSpeed-FIFO Bridge"},
                {ids::kSerialNumber, "000000000001"},
                {ids::kMaxPower, "96"},
                {ids::kInterval, "9"}},
      .checks = {{ids::kBusPowered, false},
                 {ids::kSelfPowered, true},
                 {ids::kRemoteWakeup, true},
                 {ids::kBatteryCharging, false},
                 {ids::kIgnoreSessionUnderrun, false},
                 {ids::kNotificationCh2, false},
                 {ids::kNotificationCh4, false}},
      .positions = {{ids::kFifoClock, 0},
                    {ids::kFifoMode, 1},
                    {ids::kChannelConfig, 0},
                    {ids::kFifoDataStrength, 0},
                    {ids::kFifoClockStrength, 0},
                    {ids::kGpio0Strength, 0},
                    {ids::kGpio1Strength, 0}},
      .enabled = {{ids::kPinDcp, false},
                  {ids::kPinDefault, false},
                  {ids::kOnMaxPacketSize, false},
                  {ids::kOnBusWidth, false},
                  {ids::kInterval, true}},
  });
}

TEST_F(WindowDevice, CommandButtonsAreDisabledForTheWholeCommand) {
  const int commands[] = {ids::kWriteButton, ids::kReadButton, ids::kEraseButton};
  ASSERT_TRUE(Ctl({"delay", "0", "300"}));  // a read now takes seconds

  // Two quick clicks: the second comes before the worker's disabling has reached the window.
  Click(ids::kReadButton);
  Click(ids::kReadButton);
  ASSERT_TRUE(PumpUntil([&] { return LogCount("RecvData") >= 1; }));
  // Clicks that were under way when the buttons went grey reach the handlers all the same.
  dlg_->Commands().OnReadConfiguration();
  dlg_->Commands().OnWriteConfiguration();
  dlg_->Commands().OnEraseConfiguration();

  int samples = 0;
  bool commandsEnabled = false;
  bool othersDisabled = false;
  // Until the read is back and refills the form. The log comes first: the worker logs the line
  // before it hands the form and the buttons to the window, and nothing reaches the widgets
  // between the look at the log and the look at the buttons.
  ASSERT_TRUE(PumpUntil([&] {
    if (LogCount("SaveDataToUI") >= 1) return true;
    ++samples;
    for (const int id : commands) commandsEnabled |= Enabled(id);
    othersDisabled |= !Enabled(ids::kHelpButton) || !Enabled(ids::kRandomizeButton);
    return false;
  }));
  EXPECT_GT(samples, 1);
  EXPECT_FALSE(commandsEnabled) << "a command button came back while the read ran";
  EXPECT_FALSE(othersDisabled) << "Help and Randomize stay available";

  ASSERT_TRUE(PumpUntil([&] { return Idle(); }));
  PumpFor(1000);  // time for a command that was wrongly kept for later
  for (const int id : commands) EXPECT_TRUE(Enabled(id)) << "control " << id;
  EXPECT_TRUE(Enabled(ids::kHelpButton));
  EXPECT_TRUE(Enabled(ids::kRandomizeButton));
  EXPECT_EQ(LogCount("RecvData"), 1);
  EXPECT_EQ(LogCount("SaveDataFromUI"), 0);
  EXPECT_EQ(LogCount("SendData"), 0);
}

TEST_F(WindowDevice, ClosingDuringWriteHidesTheWindowAtOnceAndSendsNoRecord) {
  const std::optional<kl80x::ChipConfigurationBytes> before = Dump();
  ASSERT_TRUE(before.has_value());
  // Every reply is held back until the test lets it go, and the port waits for it as long.
  ASSERT_TRUE(Ctl({"delay", "0", "600000"}));
  qputenv("ZEBL_REPLY_TIMEOUT_MS", "600000");
  const auto restoreTimeout = qScopeGuard([] { qunsetenv("ZEBL_REPLY_TIMEOUT_MS"); });
  // Shown, except under ThreadSanitizer: painting runs on Qt's own pooled threads, which it
  // cannot follow. The close must not wait either way.
  if (!kUnderThreadSanitizer) {
    dlg_->show();
    ASSERT_TRUE(dlg_->isVisible());
  }
  SetText(ids::kSerialNumber, "CLOSED42");
  Click(ids::kWriteButton);
  // The worker is opening the bridge, and the open's request waits for its reply.
  ASSERT_TRUE(PumpUntil([&] { return LogCount("WRITE CONFIGURATION") >= 1; }));

  // A close that waited for the worker would wait for the held reply: the alarm ends the test
  // process then instead of stalling the run.
  ::alarm(60);
  dlg_->reject();  // what closing the window runs
  ::alarm(0);
  EXPECT_FALSE(dlg_->isVisible());
  EXPECT_TRUE(dlg_->Commands().StopRequested());

  // The reply goes out, the open in flight completes, and the worker ends without writing.
  ASSERT_TRUE(Ctl({"delay", "0", "0"}));
  ::alarm(60);
  dlg_.reset();  // waits for the worker, as the program does before it ends
  ::alarm(0);
  EXPECT_EQ(LogCount("WriteConfigureSettings SUCCESSFUL!"), 0);
  EXPECT_EQ(LogCount("FAILED!"), 0) << "no call after the open, not even a failed one";
  EXPECT_EQ(LogCount("ERROR."), 0);
  const std::optional<kl80x::ChipConfigurationBytes> after = Dump();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(Hex(*after), Hex(*before)) << "the record was sent although the window had closed";
  // The bridge was released.
  const kl80x::test::CommandResult list = emulator_.Ctl({"list"});
  ASSERT_EQ(list.exitCode, 0);
  EXPECT_NE(list.out.find("open=no"), std::string::npos) << list.out;
}

// The program's single-instance guard goes with the window, not with the command in flight: a
// new start while the hidden process waits for a silent bridge opens its window at once.
TEST_F(WindowDevice, ClosingDuringAnOpenOnASilentBridgeLetsTheGuardGoAtOnce) {
  constexpr std::string_view kGuard = "WindowDeviceTestGuard";
  kl80x::SingleInstanceGuard guard;
  ASSERT_EQ(guard.Acquire(kGuard), kl80x::SingleInstanceGuard::Result::Acquired);
  commandsStarted_.reset();
  dlg_.reset();
  kl80x::CSetwellDlg::Options options;
  options.onClosed = [&guard] { guard.Release(); };  // as the application does
  dlg_ = std::make_unique<kl80x::CSetwellDlg>(options);

  ASSERT_TRUE(Ctl({"delay", "0", "600000"}));  // silent
  qputenv("ZEBL_REPLY_TIMEOUT_MS", "600000");
  const auto restoreTimeout = qScopeGuard([] { qunsetenv("ZEBL_REPLY_TIMEOUT_MS"); });
  Click(ids::kReadButton);
  // The worker's open has connected and waits for the reply to its first request.
  ASSERT_TRUE(
      PumpUntil([&] { return emulator_.Ctl({"list"}).out.find("open=yes") != std::string::npos; }));

  ::alarm(60);
  dlg_->reject();
  ::alarm(0);
  EXPECT_FALSE(guard.Held());
  kl80x::SingleInstanceGuard next;
  EXPECT_EQ(next.Acquire(kGuard), kl80x::SingleInstanceGuard::Result::Acquired)
      << "a new start must find the guard free while the open is still in flight";

  ASSERT_TRUE(Ctl({"delay", "0", "0"}));  // the held reply goes out; the open then stops
  ::alarm(60);
  dlg_.reset();
  ::alarm(0);
  EXPECT_EQ(LogCount("FAILED!"), 0) << "a stopped open reports no failure";
  EXPECT_EQ(LogCount("Device Firmware Version"), 0);
  EXPECT_NE(emulator_.Ctl({"list"}).out.find("open=no"), std::string::npos);
}

TEST_F(WindowDevice, ClickAsSoonAsTheButtonsComeBackStartsTheCommand) {
  // Reads back to back, each clicked the moment the previous one has given the buttons back, as
  // a user clicking again on a button that has just turned active. Every click must start a read,
  // and each read counts itself as it starts ("RecvData"), however fast it then ends.
  // A click that starts nothing never brings its read: only the hang bound ends that wait.
  constexpr int kReads = 30;
  for (int i = 0; i < kReads; ++i) {
    ASSERT_TRUE(PumpUntil([&] { return Idle(); }));
    Click(ids::kReadButton);  // enabled: no event was handled since the look at it
    ASSERT_TRUE(PumpUntil([&] { return LogCount("RecvData") >= i + 1; }))
        << "click " << i + 1 << " on the enabled Read button started nothing";
  }
  ASSERT_TRUE(PumpUntil([&] { return Idle(); }));
  EXPECT_EQ(LogCount("RecvData"), kReads);
  EXPECT_EQ(commandsStarted_->Count(), kReads);
}

}  // namespace
