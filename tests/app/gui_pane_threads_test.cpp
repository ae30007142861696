// The hand-over to the window's thread under threads: the pane sink behind a real logger, and the
// marshalled form, with the window's thread busy, blocked on the logger's lock, or closing.
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <semaphore>
#include <thread>

#include "kl80x/app/control_ids.h"
#include "kl80x/app/qt_form.h"
#include "kl80x/app/qt_pane_sink.h"
#include "kl80x/app/setwell_dlg.h"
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

}  // namespace

class PaneThreadsTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir dir_;
  int files_ = 0;

  LoggerEnvironment Env(QString* path) {
    LoggerEnvironment env = LoggerEnvironment::System();
    *path = dir_.filePath(QStringLiteral("log%1.log").arg(++files_));
    env.fileName = path->toStdString();
    env.writeStdout = [](std::string_view) {};
    return env;
  }
  static QStringList FileMessages(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    const QString text = QString::fromUtf8(file.readAll());
    QStringList lines = text.split("\r\n");
    if (!lines.isEmpty() && lines.back().isEmpty()) lines.pop_back();
    return lines;
  }

 private slots:
  void initTestCase() { QVERIFY(dir_.isValid()); }

  void workerAndBusyWindowLogTogether() {
    QPlainTextEdit pane;
    QtPaneSink sink;
    sink.Attach(&pane);
    QString path;
    CLogger logger(&sink, Env(&path));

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
      QCoreApplication::processEvents();
    }
    while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    worker.join();
    QCoreApplication::processEvents();

    // The file has every line whole, each thread's lines in order.
    const QRegularExpression line(
        R"(\A\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3}\]\[\d{6,}\] (worker|window) line (\d+) of the run\z)");
    int next[2] = {0, 0};
    const QStringList file = FileMessages(path);
    QCOMPARE(file.size(), kWorkerLines + kWindowLines);
    for (const QString& l : file) {
      const QRegularExpressionMatch m = line.match(l);
      QVERIFY2(m.hasMatch(), qPrintable(l));
      const int who = m.captured(1) == "worker" ? 0 : 1;
      QCOMPARE(m.captured(2).toInt(), next[who]++);
    }

    // The pane shows each line whole or not at all, in order, and every one of the window's own.
    const QRegularExpression shown(R"(\A(worker|window) line (\d+) of the run\z)");
    int last[2] = {-1, -1};
    QStringList paneLines = pane.toPlainText().split('\n');
    QCOMPARE(paneLines.back(), QString());
    paneLines.pop_back();
    for (const QString& l : paneLines) {
      const QRegularExpressionMatch m = shown.match(l);
      QVERIFY2(m.hasMatch(), qPrintable(l));
      const int who = m.captured(1) == "worker" ? 0 : 1;
      QVERIFY(m.captured(2).toInt() > last[who]);
      last[who] = m.captured(2).toInt();
    }
    QCOMPARE(paneLines.filter(QRegularExpression("^window")).size(), kWindowLines);
    QVERIFY(paneLines.filter(QRegularExpression("^worker")).size() > 0);
    sink.Detach();
  }

  void windowBlockedOnTheLoggerLockDoesNotDeadlock() {
    QPlainTextEdit pane;
    QtPaneSink sink;
    sink.Attach(&pane);
    QString path;
    LoggerEnvironment env = Env(&path);
    std::binary_semaphore insideLock{0};
    // Runs under the logger's lock, before the pane hand-over.
    env.writeStdout = [&](std::string_view) { insideLock.release(); };
    CLogger logger(&sink, env);

    std::thread worker([&] { logger.Log(0, 1, 1, "from the worker"); });
    insideLock.acquire();
    // The worker holds the lock and is about to hand its line to this thread, which now waits
    // for the lock without handling events: the worker's step must time out, not wait for good.
    logger.Log(0, 0, 1, "from the window");
    worker.join();
    QCoreApplication::processEvents();

    const QStringList file = FileMessages(path);
    QCOMPARE(file.size(), 2);
    QVERIFY(file[0].endsWith("] from the worker"));
    QVERIFY(file[1].endsWith("] from the window"));
    // The worker's line missed the pane; the window's own came at once.
    QCOMPARE(pane.toPlainText(), QString("from the window\n"));
    sink.Detach();
  }

  void lateStepShowsItsOwnTextInOrder() {
    QPlainTextEdit pane;
    QtPaneSink sink;
    sink.Attach(&pane);
    std::binary_semaphore caretMoved{0};
    std::binary_semaphore replaceReturned{0};
    std::atomic<bool> caretInTime{false}, replaceInTime{true};

    std::thread worker([&] {
      caretInTime = sink.MoveCaretToEnd(100ms);
      caretMoved.release();
      replaceInTime = sink.ReplaceSelection("late line\r\n", 100ms);
      replaceReturned.release();
    });
    while (!caretMoved.try_acquire()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    replaceReturned.acquire();  // busy: the worker's second step times out
    worker.join();
    QVERIFY(caretInTime);
    QVERIFY(!replaceInTime);
    QCOMPARE(pane.toPlainText(), QString());

    // The window's own step runs after the late one, which still carries its own text.
    QVERIFY(sink.MoveCaretToEnd(100ms));
    QVERIFY(sink.ReplaceSelection("own line\r\n", 100ms));
    QCOMPARE(pane.toPlainText(), QString("late line\nown line\n"));

    // Detached, a step fails at once and nothing more reaches the pane.
    sink.Detach();
    std::thread after([&] { replaceInTime = sink.ReplaceSelection("gone\r\n", 10s); });
    after.join();
    QVERIFY(!replaceInTime);
    QCoreApplication::processEvents();
    QCOMPARE(pane.toPlainText(), QString("late line\nown line\n"));
  }

  void marshalledFormAppliesInOrderAndReleasesWaiters() {
    QWidget root;
    auto* field = new QLineEdit(&root);
    field->setObjectName("1023");
    kl80x::WidgetForm direct(&root);
    kl80x::MarshalledForm form(direct);

    std::atomic<bool> finished{false};
    std::u16string readBack;
    std::thread worker([&] {
      for (int i = 0; i < 50; ++i)
        form.SetText(1023, std::u16string(u"v") + char16_t(u'0' + i % 10));
      readBack = form.Text(1023);
      finished = true;
    });
    while (!finished) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    worker.join();
    QCOMPARE(field->text(), QString("v9"));
    QVERIFY(readBack == u"v9");

    // A worker waiting for the window's thread is let go when the form is released; its call
    // and every later one leave the widget alone.
    std::thread blocked([&] {
      form.SetText(1023, u"too late");
      form.SetText(1023, u"later still");
    });
    BusyFor(50ms);
    form.Release();
    blocked.join();
    QCoreApplication::processEvents();
    QCOMPARE(field->text(), QString("v9"));
  }

  void closingTheWindowLetsAWorkerGo() {
    CSetwellDlgHolder holder;
    kl80x::CommandHost& host = *holder.dlg;
    std::atomic<int> calls{0};
    std::atomic<bool> go{false};
    std::thread worker([&] {
      while (!host.StopRequested()) {
        host.Form().SetText(kl80x::ids::kSerialNumber, u"busy");
        host.Form().Position(kl80x::ids::kFifoMode);
        ++calls;
        go = true;
      }
      host.Form().SetText(kl80x::ids::kSerialNumber, u"after close");
      host.Waits().Sleep(std::chrono::hours(1));
    });
    while (!go) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    holder.dlg->reject();  // waits for nothing but what the worker is doing now
    worker.join();
    QVERIFY(calls > 0);
    QCOMPARE(qobject_cast<QLineEdit*>(holder.dlg->Control(kl80x::ids::kSerialNumber))->text(),
             QString("busy"));
  }

 private:
  struct CSetwellDlgHolder {
    CSetwellDlgHolder() {
      kl80x::CSetwellDlg::Options options;
      options.createLogger = false;
      dlg = std::make_unique<kl80x::CSetwellDlg>(options);
    }
    std::unique_ptr<kl80x::CSetwellDlg> dlg;
  };
};

QTEST_MAIN(PaneThreadsTest)
#include "gui_pane_threads_test.moc"
