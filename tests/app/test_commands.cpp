// SPDX-License-Identifier: MIT
// The Read, Write and Erase workers on the real session and library, over the in-process fake
// driver port, with a sleeper that records its waits instead of waiting.
#include "kl80x/app/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kl80x/app/control_ids.h"
#include "kl80x/app/form.h"
#include "kl80x/config/chip_configuration.h"
#include "kl80x/config/report.h"
#include "kl80x/port/driver_functions.h"
#include "kl80x/port/driver_port.h"
#include "kl80x/port/fake_port.h"
#include "kl80x/test/fake_sleeper.h"
#include "test_conversion_support.h"

namespace kl80x {
namespace {

using namespace std::chrono_literals;
using test::FakeSleeper;
using test::LoadDefaults;
using test::LoggedTest;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Driver functions as the fake reports them.
constexpr std::uint32_t kFnReadConfiguration = port::fn::ReadConfiguration;
constexpr std::uint32_t kFnWriteConfiguration = port::fn::WriteConfiguration;
constexpr std::uint32_t kFnEraseConfiguration = port::fn::EraseConfiguration;

// The in-memory form, keeping a trace of every change made to it.
class TracingForm final : public FormAccess {
 public:
  // Reads take the same mutex as changes but leave no entry in the trace. The lock matters because
  // a CommandRunner works the form from its own thread while the test may be looking at it.
  std::u16string Text(int id) override {
    return Locked([&] { return inner_.Text(id); });
  }
  int Position(int id) override {
    return Locked([&] { return inner_.Position(id); });
  }
  bool Checked(int id) override {
    return Locked([&] { return inner_.Checked(id); });
  }
  bool Enabled(int id) override {
    return Locked([&] { return inner_.Enabled(id); });
  }
  bool Visible(int id) override {
    return Locked([&] { return inner_.Visible(id); });
  }
  void SetText(int id, std::u16string_view text) override {
    Change("SetText", id, [&] { inner_.SetText(id, text); });
  }
  void Select(int id, int position) override {
    Change("Select", id, [&] { inner_.Select(id, position); });
  }
  void SetChecked(int id, bool checked) override {
    Change("SetChecked", id, [&] { inner_.SetChecked(id, checked); });
  }
  void Enable(int id, bool enabled) override {
    // The direction goes into the word, so switching 1026 off gives "Disable 1026". The other
    // setters trace the id alone, without the new value.
    Change(enabled ? "Enable" : "Disable", id, [&] { inner_.Enable(id, enabled); });
  }
  void Show(int id, bool visible) override {
    Change("Show", id, [&] { inner_.Show(id, visible); });
  }
  void AddItem(int id, std::u16string_view text) override {
    Change("AddItem", id, [&] { inner_.AddItem(id, text); });
  }

  // Hands back a copy made under the lock, so a test can compare it while later changes go on
  // extending the original.
  std::vector<std::string> Trace() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return trace_;
  }
  void ClearTrace() {
    const std::lock_guard<std::mutex> lock(mutex_);
    trace_.clear();
  }

 private:
  // The lambda returns by value, and that value is complete before the guard lets go, so a caller
  // never holds a reference into the inner form.
  template <class F>
  auto Locked(F f) -> decltype(f()) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return f();
  }
  // The entry and the change happen under one lock, which keeps the trace in the order of the
  // changes. The mutex is not recursive, so f has to call the inner form and not this class's own
  // public methods.
  template <class F>
  void Change(const char* what, int id, F f) {
    const std::lock_guard<std::mutex> lock(mutex_);
    trace_.push_back(std::string(what) + " " + std::to_string(id));
    f();
  }

  std::mutex mutex_;
  InMemoryForm inner_;
  std::vector<std::string> trace_;
};

// Gives the workers the test's own form, firmware word, sleeper and stop flag. The fields are
// public so that a test can prepare them before a run and inspect them after it, and the host must
// outlive any worker started on it.
class TestHost final : public CommandHost {
 public:
  FormAccess& Form() override { return form; }
  std::atomic<std::uint32_t>& FirmwareVersion() override { return firmware; }
  Sleeper& Waits() override { return sleeper; }
  const std::atomic<bool>* StopFlag() override { return &stop; }

  TracingForm form;
  // Starts at 0, so a version found here after a read was stored by the worker.
  std::atomic<std::uint32_t> firmware{0};
  FakeSleeper sleeper;
  std::atomic<bool> stop{false};
};

// The entries must match the text that Change builds: the word, a space and the decimal id. A run
// that touches nothing but the buttons leaves these three followed by the three below, six entries
// in that order.
const std::vector<std::string> kButtonsOff = {"Disable 1024", "Disable 1026", "Disable 1031"};
const std::vector<std::string> kButtonsOn = {"Enable 1024", "Enable 1026", "Enable 1031"};

// The first list is taken by value, so appending to it leaves the shared constants as they are.
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A record unlike the defaults, as a chip might hold it.
ChipConfiguration ChipRecord() {
  ChipConfiguration r = DefaultConfiguration();
  r.VendorID = 0x3C5A;
  r.ProductID = 0x7A30;
  // A non-fatal check, because the ASSERT forms return without a value and would not compile in a
  // function that returns a record.
  EXPECT_TRUE(BuildStringDescriptors(r, u"Acme", u"Widget", u"SN42"));
  r.PowerConsumption = 500;
  r.OptionalFeatureSupport = 0x0001;
  r.BCGPIOPinConfig = 0x1B;
  r.FlashEEPROMDetection = 0x10;
  return r;
}

class CommandsTest : public LoggedTest {
 protected:
  // The fake port is made the active one before any worker can run. The trace is cleared last, so
  // that it begins with the worker's first change and not with the loading of the defaults.
  void SetUp() override {
    LoggedTest::SetUp();
    port::SetActivePort(&fake_);
    // The counter lets a test prove that a worker never looked for a bridge at all. It is atomic
    // since a worker may enumerate from the runner's thread.
    fake_.OnEnumerate([this](port::FakePort&, int) { enumerations_.fetch_add(1); });
    LoadDefaults(host_.form);
    host_.form.ClearTrace();
  }
  void TearDown() override {
    // The port is a member of the fixture, which is destroyed after TearDown, so the global
    // pointer is reset while its target still exists.
    port::SetActivePort(nullptr);
    LoggedTest::TearDown();
  }

  // Counts the requests that reached the fake with this function code, failed ones included: a
  // read that fails five times counts as 5.
  std::size_t RequestsOf(std::uint32_t function) const {
    const std::vector<port::FakeRequest> all = fake_.Requests();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(),
                      [&](const port::FakeRequest& r) { return r.function == function; }));
  }

  // The lines the report of `record` gives, from a logger of its own.
  std::vector<std::string> ReportOf(const ChipConfiguration& record, int showStatus) {
    // Runs the real report code against a temporary logger, so the expected lines follow any
    // change in the report's wording. It swaps the global logger, so call it only while no worker
    // is running.
    test::RecordingPane pane;
    LoggerEnvironment env;
    env.writeStdout = [](std::string_view) {};
    env.fileName = (log_->Dir() / "report.txt").string();
    CLogger logger(&pane, env);
    CLogger* const saved = g_pLogger;
    g_pLogger = &logger;
    LogConfigureSettings(record, showStatus);
    // The old logger must be back before this function returns, or the global would point at a
    // destroyed local.
    g_pLogger = saved;
    return pane.Lines();
  }

  // Matches whole lines exactly; a line that merely contains the text is not counted.
  std::size_t Count(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }

  port::FakePort fake_;
  std::atomic<int> enumerations_{0};
  TestHost host_;
};

TEST_F(CommandsTest, ReadThatAlwaysFailsTriesFiveTimesAndLeavesTheForm) {
  fake_.AddDevice();
  // A count of -1 keeps the function failing for as long as the test runs.
  fake_.FailFunction(kFnReadConfiguration, port::win32::kGenFailure, -1);

  EXPECT_EQ(ReadWorker(host_), 1);

  // Five waits for five attempts: the worker also waits after the last failure.
  EXPECT_THAT(host_.sleeper.Waits(), ElementsAre(1000ms, 1000ms, 1000ms, 1000ms, 1000ms));
  EXPECT_EQ(RequestsOf(kFnReadConfiguration), 5u);
  EXPECT_EQ(Count(PaneLines(), "ERROR. Read operation failed!"), 5u);
  // Nothing but the buttons was touched, and they came back.
  EXPECT_EQ(host_.form.Trace(), Concat(kButtonsOff, kButtonsOn));
  EXPECT_EQ(Count(StdoutLines(), "SaveDataToUI"), 0u);
  EXPECT_EQ(fake_.OpenHandles(), 0u);
}

TEST_F(CommandsTest, ReadThatFailsTwiceThenSucceedsReportsAndFillsOnce) {
  port::FakeDevice device;
  const ChipConfiguration chip = ChipRecord();
  device.stored = Serialize(chip);
  fake_.AddDevice(device);
  // Attempts one and two fail and the third succeeds, which gives three requests but only two
  // waits, as no wait follows the success.
  fake_.FailFunction(kFnReadConfiguration, port::win32::kGenFailure, 2);

  ReadWorker(host_);

  EXPECT_THAT(host_.sleeper.Waits(), ElementsAre(1000ms, 1000ms));
  EXPECT_EQ(RequestsOf(kFnReadConfiguration), 3u);
  EXPECT_EQ(Count(StdoutLines(), "SaveDataToUI"), 1u);
  const std::vector<std::string> pane = PaneLines();
  const std::vector<std::string> report = ReportOf(chip, 1);
  // An empty report would be found at the start of any list, and the search below would prove
  // nothing.
  ASSERT_FALSE(report.empty());
  const auto at = std::search(pane.begin(), pane.end(), report.begin(), report.end());
  EXPECT_NE(at, pane.end()) << "the report with its status section";
  EXPECT_EQ(std::search(at + 1, pane.end(), report.begin(), report.end()), pane.end())
      << "only once";

  EXPECT_EQ(host_.firmware.load(), 0x0103u);
  EXPECT_EQ(host_.form.Text(ids::kProductId), u"0x7A30");
  EXPECT_EQ(host_.form.Text(ids::kSerialNumber), u"SN42");
  EXPECT_EQ(host_.form.Text(ids::kMaxPower), u"500");
  EXPECT_TRUE(host_.form.Checked(ids::kBatteryCharging));
  EXPECT_EQ(host_.form.Position(ids::kPinDcp), 0);
  EXPECT_TRUE(host_.form.Enabled(ids::kInterval));  // firmware 0x0103
  // The buttons go first and come back last, after the form has been filled.
  const std::vector<std::string> trace = host_.form.Trace();
  // Keeps the iterator arithmetic below in range, and more than six entries also means that
  // something besides the buttons was changed.
  ASSERT_GT(trace.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(trace.begin(), trace.begin() + 3), kButtonsOff);
  EXPECT_EQ(std::vector<std::string>(trace.end() - 3, trace.end()), kButtonsOn);
}

TEST_F(CommandsTest, ReadWithNoBridgeGivesUpAtOnce) {
  ReadWorker(host_);
  EXPECT_THAT(PaneLines(),
              ElementsAre("No device is connected to the machine!", "Please connect a device!\n"));
  EXPECT_THAT(host_.sleeper.Waits(), IsEmpty());
  EXPECT_THAT(fake_.Requests(), IsEmpty());
  EXPECT_EQ(host_.form.Trace(), Concat(kButtonsOff, kButtonsOn));
}

TEST_F(CommandsTest, InvalidFormOnWriteLogsOnlyItsMessageAndNeverLooksForTheDevice) {
  fake_.AddDevice();
  // An empty serial number breaks the one-byte minimum. The trace is cleared afterwards so that
  // this edit is not taken for the worker's.
  host_.form.SetText(ids::kSerialNumber, u"");
  host_.form.ClearTrace();

  WriteWorker(host_);

  EXPECT_THAT(PaneLines(), ElementsAre("ERROR. Serial Number should have a maximum of 15 bytes and "
                                       "minimum of 1 byte! Input has 0 bytes!"));
  // No enumeration at all shows that the form is checked before the bridge is looked for.
  EXPECT_EQ(enumerations_.load(), 0);
  EXPECT_THAT(fake_.Requests(), IsEmpty());
  EXPECT_THAT(host_.sleeper.Waits(), IsEmpty());
  EXPECT_EQ(host_.form.Trace(), Concat(kButtonsOff, kButtonsOn));
}

TEST_F(CommandsTest, WriteWithTwoBridgesReportsListsAndWritesNothing) {
  fake_.AddDevice();
  fake_.AddDevice();

  WriteWorker(host_);

  const std::vector<std::string> pane = PaneLines();
  // A write reports without the status section, hence the 0 here where the read test passes 1.
  const std::vector<std::string> report = ReportOf(DefaultConfiguration(), 0);
  // Room for the report, the list heading and the two closing messages, so the index and the
  // iterators below stay in range.
  ASSERT_GE(pane.size(), report.size() + 3);
  EXPECT_EQ(std::vector<std::string>(pane.begin(), pane.begin() + report.size()), report);
  EXPECT_EQ(pane[report.size()], "List of Connected Devices!\n");
  EXPECT_EQ(Count(pane, "Device[0]"), 1u);
  EXPECT_EQ(Count(pane, "Device[1]"), 1u);
  EXPECT_THAT(std::vector<std::string>(pane.end() - 2, pane.end()),
              ElementsAre("More than one device is connected to the machine!",
                          "Please ensure only one device is connected!\n"));
  EXPECT_EQ(RequestsOf(kFnWriteConfiguration), 0u);
  EXPECT_THAT(host_.sleeper.Waits(), IsEmpty());
  EXPECT_EQ(host_.form.Trace(), Concat(kButtonsOff, kButtonsOn));
}

TEST_F(CommandsTest, SuccessfulWriteStoresTheFormAndWaitsWithoutReadingBack) {
  const std::string path = fake_.AddDevice();
  host_.form.SetText(ids::kMaxPower, u"250");
  host_.form.ClearTrace();

  WriteWorker(host_);

  ChipConfiguration expected = DefaultConfiguration();
  expected.PowerConsumption = 250;
  // Comparing the whole record shows that the edited power value arrived and that the other fields
  // were written with their defaults.
  EXPECT_EQ(fake_.Device(path).stored, Serialize(expected));
  EXPECT_THAT(host_.sleeper.Waits(), ElementsAre(2000ms));
  EXPECT_EQ(RequestsOf(kFnReadConfiguration), 0u);
  EXPECT_EQ(host_.form.Trace(), Concat(kButtonsOff, kButtonsOn));
}

TEST_F(CommandsTest, FailedWriteIsNeitherRetriedNorWaitedFor) {
  fake_.AddDevice();
  // The failure is permanent, so a retry would show up as a second request.
  fake_.FailFunction(kFnWriteConfiguration, port::win32::kGenFailure, -1);
  WriteWorker(host_);
  EXPECT_EQ(RequestsOf(kFnWriteConfiguration), 1u);
  EXPECT_EQ(Count(PaneLines(), "ERROR. Write operation failed!"), 1u);
  EXPECT_THAT(host_.sleeper.Waits(), IsEmpty());
  EXPECT_EQ(host_.form.Trace(), Concat(kButtonsOff, kButtonsOn));
}

TEST_F(CommandsTest, EraseIsFollowedByTheReadAfterItsWait) {
  port::FakeDevice device;
  device.stored = Serialize(ChipRecord());
  const std::string path = fake_.AddDevice(device);
  // While the worker waits, the chip comes back with its default configuration.
  const ChipConfiguration restarted = DefaultConfiguration();
  // The hook runs inside the worker's wait, between the erase and the read, which makes it the one
  // place to check the erased state and to play the chip's restart.
  host_.sleeper.onSleep = [&](std::size_t) {
    EXPECT_EQ(fake_.Device(path).stored, ChipConfigurationBytes{}) << "erased before the wait";
    EXPECT_EQ(RequestsOf(kFnReadConfiguration), 0u) << "no read before the wait";
    fake_.Modify(path, [&](port::FakeDevice& d) { d.stored = Serialize(restarted); });
  };
  // A value that neither the old nor the restarted record holds, so it can only disappear if the
  // read-back refills the form.
  host_.form.SetText(ids::kVendorId, u"0x1111");
  host_.form.ClearTrace();

  EraseWorker(host_);

  EXPECT_EQ(RequestsOf(kFnEraseConfiguration), 1u);
  // Only the erase's own wait: the read-back succeeds at its first attempt and adds none.
  EXPECT_THAT(host_.sleeper.Waits(), ElementsAre(2000ms));
  EXPECT_EQ(RequestsOf(kFnReadConfiguration), 1u);
  EXPECT_EQ(host_.form.Text(ids::kVendorId), u"0x3C5A");  // what the chip now reports
  EXPECT_EQ(Count(StdoutLines(), "SaveDataToUI"), 1u);
  const std::vector<std::string> trace = host_.form.Trace();
  ASSERT_GT(trace.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(trace.begin(), trace.begin() + 3), kButtonsOff);
  EXPECT_EQ(std::vector<std::string>(trace.end() - 3, trace.end()), kButtonsOn);
  // A read-back that handled the buttons itself would switch them on a second time.
  EXPECT_EQ(Count(trace, "Enable 1026"), 1u) << "the buttons stay off through the read-back";
}

TEST_F(CommandsTest, FailedEraseIsNotReadBack) {
  fake_.AddDevice();
  fake_.FailFunction(kFnEraseConfiguration, port::win32::kGenFailure, 1);
  EraseWorker(host_);
  EXPECT_EQ(RequestsOf(kFnEraseConfiguration), 1u);
  EXPECT_EQ(RequestsOf(kFnReadConfiguration), 0u);
  EXPECT_THAT(host_.sleeper.Waits(), IsEmpty());
  EXPECT_EQ(host_.form.Trace(), Concat(kButtonsOff, kButtonsOn));
}

TEST_F(CommandsTest, ClosingWindowEndsAReadAfterTheAttemptInFlight) {
  fake_.AddDevice();
  fake_.FailFunction(kFnReadConfiguration, port::win32::kGenFailure, -1);
  // The flag goes up during the wait after the first failure. The worker sees it before a second
  // attempt, so one request and one wait remain instead of five of each.
  host_.sleeper.onSleep = [&](std::size_t) { host_.stop.store(true); };
  ReadWorker(host_);
  EXPECT_EQ(RequestsOf(kFnReadConfiguration), 1u);
  EXPECT_EQ(host_.sleeper.Waits().size(), 1u);
  EXPECT_EQ(fake_.OpenHandles(), 0u);
}

// The window closes while the bridge is being opened (the open enumerates the bridges): the open
// sends no request after that, nothing more is sent, and the bridge is released.
TEST_F(CommandsTest, ClosingDuringTheOpenSendsNothingAfterIt) {
  struct Case {
    const char* what;
    Worker worker;
  };
  for (const Case& c :
       {Case{"read", ReadWorker}, Case{"write", WriteWorker}, Case{"erase", EraseWorker}}) {
    SCOPED_TRACE(c.what);
    const std::string path = fake_.AddDevice();
    // The host and the fake are shared by the three cases, so the flag raised and the requests
    // recorded in the previous round have to go first.
    host_.stop.store(false);
    fake_.ClearRequests();
    std::size_t sentBeforeStop = 0;
    int enumerations = 0;
    // The first enumeration is the check for one bridge, the second the open's.
    fake_.OnEnumerate([&](port::FakePort& port, int) {
      if (++enumerations == 2) {
        // The check for one bridge may already have sent requests. Noting their number at the
        // moment of the stop lets the test demand that none follow.
        sentBeforeStop = port.Requests().size();
        host_.stop.store(true);
      }
    });
    c.worker(host_);
    // With fewer than two enumerations the flag was never raised, and the checks below would pass
    // without testing anything.
    ASSERT_EQ(enumerations, 2);
    const std::vector<port::FakeRequest> sent = fake_.Requests();
    for (const std::uint32_t fn : {port::fn::ReadConfiguration, port::fn::WriteConfiguration,
                                   port::fn::EraseConfiguration, port::fn::DriverVersion})
      EXPECT_EQ(RequestsOf(fn), 0u) << "function " << fn;
    EXPECT_EQ(sent.size(), sentBeforeStop) << "the open sends no request once told to stop";
    EXPECT_EQ(fake_.OpenHandles(), 0u);
    EXPECT_THAT(host_.sleeper.Waits(), IsEmpty());
    // A bridge left behind would make two in the next round, and the worker would give up at its
    // check before reaching the open.
    fake_.RemoveDevice(path);
  }
}

TEST_F(CommandsTest, RunnerStartsOneCommandAtATime) {
  fake_.AddDevice();
  fake_.FailFunction(kFnReadConfiguration, port::win32::kGenFailure, -1);
  host_.sleeper.CloseGate();  // the first read waits until the test lets it go on

  CommandRunner runner;
  // The closed gate holds this worker in its first wait. Otherwise the fake waits could all be
  // over before the next Start, and the refusals would depend on timing.
  ASSERT_TRUE(runner.Start(ReadWorker, host_));
  EXPECT_FALSE(runner.Start(ReadWorker, host_));  // a second quick click
  EXPECT_FALSE(runner.Start(EraseWorker, host_));
  EXPECT_TRUE(runner.Running());
  host_.sleeper.OpenGate();
  runner.Wait();
  EXPECT_FALSE(runner.Running());
  EXPECT_EQ(RequestsOf(kFnReadConfiguration), 5u);  // one read's attempts, not two
  EXPECT_EQ(host_.form.Trace(), Concat(kButtonsOff, kButtonsOn));

  // Idle again: the next click starts a command.
  host_.form.ClearTrace();
  // Nothing waits for this write explicitly. The runner is a local, so its destructor finishes the
  // worker before the fixture's host and port go away.
  EXPECT_TRUE(runner.Start(WriteWorker, host_));
}

TEST_F(CommandsTest, RunnerEndWaitsForItsWorker) {
  const std::string path = fake_.AddDevice();
  {
    // The inner scope ends the runner without a call to Wait. The checks after it hold only if the
    // destructor blocks until the write and its wait are done.
    CommandRunner runner;
    ASSERT_TRUE(runner.Start(WriteWorker, host_));
  }
  EXPECT_EQ(fake_.Device(path).stored, Serialize(DefaultConfiguration()));
  EXPECT_THAT(host_.sleeper.Waits(), ElementsAre(2000ms));
  EXPECT_EQ(host_.form.Trace(), Concat(kButtonsOff, kButtonsOn));
}

}  // namespace
}  // namespace kl80x
