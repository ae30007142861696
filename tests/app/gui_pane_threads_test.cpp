// SPDX-License-Identifier: MIT
// The hand-over to the window's thread under threads: the pane sink behind a real logger, and the
// marshalled form, with the window's thread busy, blocked on the logger's lock, or closing.
// GoogleTest rather than Qt Test: Qt Test's own watchdog thread is invisible to ThreadSanitizer.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <memory>
#include <semaphore>
#include <thread>

#include "gui_test_application.h"
#include "kl80x/app/control_ids.h"
#include "kl80x/app/qt_form.h"
#include "kl80x/app/qt_pane_sink.h"
#include "kl80x/app/setwell_dlg.h"
#include "kl80x/app/thread_waker.h"
#include "kl80x/log/logger.h"

using namespace std::chrono_literals;
using kl80x::CLogger;
using kl80x::LoggerEnvironment;
using kl80x::QtPaneSink;

namespace {

// Holds the window's thread without letting it handle any event.
void BusyFor(std::chrono::milliseconds span) {
  std::this_thread::sleep_for(span);
}

void Pump() {
  QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

class PaneThreads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kl80x::test::EnsureTestApplication("gui_pane_threads_test"); }

  void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

  LoggerEnvironment Env() {
    LoggerEnvironment env = LoggerEnvironment::System();
    path_ = dir_.filePath(QStringLiteral("pane.log"));
    env.fileName = path_.toStdString();
    env.writeStdout = [](std::string_view) {};
    return env;
  }

  QStringList FileLines() const {
    QFile file(path_);
    if (!file.open(QIODevice::ReadOnly)) return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split("\r\n");
    if (!lines.isEmpty() && lines.back().isEmpty()) lines.pop_back();
    return lines;
  }

  QTemporaryDir dir_;
  QString path_;
};

TEST_F(PaneThreads, WorkerAndBusyWindowLogTogetherEveryLineWholeAndInOrder) {
  QPlainTextEdit pane;
  QtPaneSink sink;
  sink.Attach(&pane);
  CLogger logger(&sink, Env());

  constexpr int kWorkerLines = 150;
  constexpr int kWindowLines = 30;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    for (int i = 0; i < kWorkerLines; ++i) logger.Log(0, 0, 1, "worker line %d of the run", i);
    done = true;
  });
  for (int i = 0; i < kWindowLines; ++i) {
    logger.Log(0, 0, 1, "window line %d of the run", i);
    if (i % 3 == 0) BusyFor(120ms);  // the worker's steps time out meanwhile
    Pump();
  }
  while (!done) Pump();
  worker.join();
  Pump();

  // The file has every line whole, each thread's lines in order.
  const QRegularExpression line(
      R"(\A\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3}\]\[\d{6,}\] (worker|window) line (\d+) of the run\z)");
  int next[2] = {0, 0};
  const QStringList file = FileLines();
  ASSERT_EQ(file.size(), kWorkerLines + kWindowLines);
  for (const QString& l : file) {
    const QRegularExpressionMatch m = line.match(l);
    ASSERT_TRUE(m.hasMatch()) << l.toStdString();
    const int who = m.captured(1) == "worker" ? 0 : 1;
    EXPECT_EQ(m.captured(2).toInt(), next[who]++);
  }

  // The pane shows each line whole or not at all, in order, and every one of the window's own.
  const QRegularExpression shown(R"(\A(worker|window) line (\d+) of the run\z)");
  int last[2] = {-1, -1};
  QStringList paneLines = pane.toPlainText().split('\n');
  ASSERT_EQ(paneLines.back(), QString());
  paneLines.pop_back();
  for (const QString& l : paneLines) {
    const QRegularExpressionMatch m = shown.match(l);
    ASSERT_TRUE(m.hasMatch()) << l.toStdString();
    const int who = m.captured(1) == "worker" ? 0 : 1;
    EXPECT_GT(m.captured(2).toInt(), last[who]);
    last[who] = m.captured(2).toInt();
  }
  EXPECT_EQ(paneLines.filter(QRegularExpression("^window")).size(), kWindowLines);
  EXPECT_GT(paneLines.filter(QRegularExpression("^worker")).size(), 0);
  sink.Detach();
}

TEST_F(PaneThreads, WindowBlockedOnTheLoggerLockDoesNotDeadlock) {
  QPlainTextEdit pane;
  QtPaneSink sink;
  sink.Attach(&pane);
  LoggerEnvironment env = Env();
  std::binary_semaphore insideLock{0};
  // Runs under the logger's lock, before the pane hand-over.
  env.writeStdout = [&](std::string_view) { insideLock.release(); };
  CLogger logger(&sink, env);

  std::thread worker([&] { logger.Log(0, 1, 1, "from the worker"); });
  insideLock.acquire();
  // The worker holds the lock and is about to hand its line to this thread, which now waits for
  // the lock without handling events: the worker's step must time out, not wait for good.
  logger.Log(0, 0, 1, "from the window");
  worker.join();
  Pump();

  const QStringList file = FileLines();
  ASSERT_EQ(file.size(), 2);
  EXPECT_TRUE(file[0].endsWith("] from the worker")) << file[0].toStdString();
  EXPECT_TRUE(file[1].endsWith("] from the window")) << file[1].toStdString();
  // The worker's line missed the pane; the window's own came at once.
  EXPECT_EQ(pane.toPlainText(), QString("from the window\n"));
  sink.Detach();
}

TEST_F(PaneThreads, LateStepShowsItsOwnTextInOrderAndNothingAfterDetach) {
  QPlainTextEdit pane;
  QtPaneSink sink;
  sink.Attach(&pane);
  std::binary_semaphore caretMoved{0};
  std::binary_semaphore windowBusy{0};
  std::binary_semaphore replaceReturned{0};
  std::atomic<bool> caretInTime{false}, replaceInTime{true};

  std::thread worker([&] {
    caretInTime = sink.MoveCaretToEnd(100ms);
    caretMoved.release();
    windowBusy.acquire();
    replaceInTime = sink.ReplaceSelection("late line\r\n", 100ms);
    replaceReturned.release();
  });
  while (!caretMoved.try_acquire()) Pump();
  windowBusy.release();
  replaceReturned.acquire();  // busy: the worker's second step times out
  worker.join();
  EXPECT_TRUE(caretInTime);
  EXPECT_FALSE(replaceInTime);
  EXPECT_EQ(pane.toPlainText(), QString());

  // The window's own step runs after the late one, which still carries its own text.
  EXPECT_TRUE(sink.MoveCaretToEnd(100ms));
  EXPECT_TRUE(sink.ReplaceSelection("own line\r\n", 100ms));
  EXPECT_EQ(pane.toPlainText(), QString("late line\nown line\n"));

  // Detached, a step fails at once and nothing more reaches the pane.
  sink.Detach();
  std::thread after([&] { replaceInTime = sink.ReplaceSelection("gone\r\n", 10s); });
  after.join();
  EXPECT_FALSE(replaceInTime);
  Pump();
  EXPECT_EQ(pane.toPlainText(), QString("late line\nown line\n"));
}

TEST_F(PaneThreads, MarshalledFormAppliesInOrderAndReleasesWaiters) {
  QWidget root;
  auto* field = new QLineEdit(&root);
  field->setObjectName("1023");
  kl80x::WidgetForm direct(&root);
  kl80x::MarshalledForm form(direct);
  ASSERT_TRUE(form.Open(kl80x::MakeThreadWaker([&form] { form.RunPending(); })));

  std::atomic<bool> finished{false};
  std::u16string readBack;
  std::thread worker([&] {
    for (int i = 0; i < 50; ++i) form.SetText(1023, std::u16string(u"v") + char16_t(u'0' + i % 10));
    readBack = form.Text(1023);
    finished = true;
  });
  while (!finished) Pump();
  worker.join();
  EXPECT_EQ(field->text(), QString("v9"));
  EXPECT_TRUE(readBack == u"v9");

  // A worker waiting for the window's thread is let go when the form is released; its call and
  // every later one leave the widget alone.
  std::thread blocked([&] {
    form.SetText(1023, u"too late");
    form.SetText(1023, u"later still");
  });
  BusyFor(50ms);
  form.Release();
  blocked.join();
  Pump();
  EXPECT_EQ(field->text(), QString("v9"));
}

TEST_F(PaneThreads, ClosingTheWindowLetsAWorkerInTheFormGo) {
  kl80x::CSetwellDlg::Options options;
  options.createLogger = false;
  auto dlg = std::make_unique<kl80x::CSetwellDlg>(options);
  kl80x::CommandHost& host = dlg->Commands();
  std::atomic<int> calls{0};
  std::atomic<bool> going{false};
  std::thread worker([&] {
    while (!host.StopRequested()) {
      host.Form().SetText(kl80x::ids::kSerialNumber, u"busy");
      host.Form().Position(kl80x::ids::kFifoMode);
      ++calls;
      going = true;
    }
    host.Form().SetText(kl80x::ids::kSerialNumber, u"after close");
    host.Waits().Sleep(std::chrono::hours(1));
  });
  while (!going) Pump();
  dlg->reject();  // the worker may be waiting for this thread right now
  worker.join();
  EXPECT_GT(calls.load(), 0);
  EXPECT_EQ(qobject_cast<QLineEdit*>(dlg->Control(kl80x::ids::kSerialNumber))->text(),
            QString("busy"));
}

}  // namespace
