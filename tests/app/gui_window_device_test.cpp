// The real window driving a real bridge emulator: Write and Read through the form, with the
// workers reaching the widgets only through the window's thread, and the window closed while a
// Read is still retrying.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QTemporaryDir>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kl80x/app/control_ids.h"
#include "kl80x/app/setwell_dlg.h"

namespace ids = kl80x::ids;

namespace {

const char* const kLogName = "KL80XChipConfigurationProg.log";

// Handles the window's events until `done` holds; false after `ms` milliseconds.
bool PumpUntil(const std::function<bool()>& done, int ms = 20000) {
  QDeadlineTimer deadline(ms);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

// Starts a program with plain fork and exec: QProcess starts its children in a way that
// ThreadSanitizer cannot follow, and every later report of the process would be noise. The
// child ends with this process, so a failed test leaves no emulator behind.
pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// Waits for `pid` and tells whether it exited with status 0.
bool Reap(pid_t pid) {
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

class WindowDevice : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "gui_window_device_test";
    static char* argv[] = {name, nullptr};
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    if (QApplication::instance() == nullptr) new QApplication(argc, argv);
  }

  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    ASSERT_TRUE(QDir::setCurrent(dir_.path()));  // the log file lands here
    QDir(dir_.path()).mkdir("state");
    qputenv("ZEBL_DEVICE_DIR", dir_.filePath("devices").toUtf8());
    emulatorPath_ = qEnvironmentVariable("KL80X_EMULATOR").toStdString();
    ASSERT_FALSE(emulatorPath_.empty()) << "KL80X_EMULATOR names the emulator";
    emulator_ = Spawn({emulatorPath_, "--bridges", "1", "--state",
                       dir_.filePath("state").toStdString(), "--restart-ms", "50"});
    ASSERT_GT(emulator_, 0);
    ASSERT_TRUE(PumpUntil([&] { return Ctl({"list"}); }, 10000)) << "the emulator did not come up";

    kl80x::CSetwellDlg::Options options;
    // Not shown: painting would run on Qt's own pooled threads, which ThreadSanitizer cannot
    // follow. The commands and the form work the same on a hidden window.
    dlg_ = std::make_unique<kl80x::CSetwellDlg>(options);
  }

  void TearDown() override {
    dlg_.reset();
    if (emulator_ > 0) {
      ::kill(emulator_, SIGTERM);
      Reap(emulator_);
    }
  }

  bool Ctl(const std::vector<std::string>& args) {
    std::vector<std::string> command = {emulatorPath_, "ctl"};
    command.insert(command.end(), args.begin(), args.end());
    return Reap(Spawn(command));
  }

  QString Text(int id) { return qobject_cast<QLineEdit*>(dlg_->Control(id))->text(); }
  void SetText(int id, const QString& text) {
    qobject_cast<QLineEdit*>(dlg_->Control(id))->setText(text);
  }
  bool Idle() {
    return dlg_->Control(ids::kReadButton)->isEnabled() &&
           dlg_->Control(ids::kWriteButton)->isEnabled() &&
           dlg_->Control(ids::kEraseButton)->isEnabled();
  }
  // Clicks a command button and handles events until the command has finished.
  bool RunCommand(int button) {
    qobject_cast<QAbstractButton*>(dlg_->Control(button))->click();
    return PumpUntil([&] { return !Idle(); }, 5000) && PumpUntil([&] { return Idle(); });
  }
  static qsizetype LogCount(const char* text) {
    QFile file(kLogName);
    return file.open(QIODevice::ReadOnly) ? file.readAll().count(text) : -1;
  }

  QTemporaryDir dir_;
  std::string emulatorPath_;
  pid_t emulator_ = -1;
  std::unique_ptr<kl80x::CSetwellDlg> dlg_;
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
  EXPECT_EQ(dlg_->m_firmwareVersion.load(), 0x0103u);
  EXPECT_TRUE(dlg_->Control(ids::kInterval)->isEnabled());
}

TEST_F(WindowDevice, ClosingDuringReadRetriesEndsTheCommandAtOnce) {
  ASSERT_TRUE(Ctl({"fail", "0", "ReadConfiguration", "100", "31"}));
  qobject_cast<QAbstractButton*>(dlg_->Control(ids::kReadButton))->click();
  // The first attempt has failed; the worker now waits a second before the next.
  ASSERT_TRUE(PumpUntil([] { return LogCount("FAILED! XQ_GetChipConfiguration") >= 1; }));
  dlg_->reject();
  // The worker has ended: no attempt beyond the one in flight when the window closed.
  const qsizetype attempts = LogCount("FAILED! XQ_GetChipConfiguration");
  EXPECT_GE(attempts, 1);
  EXPECT_LE(attempts, 2);
  EXPECT_TRUE(dlg_->StopRequested());
}

}  // namespace
