// SPDX-License-Identifier: MIT
// The real program started as a process: a second start while one runs ends at once, silently,
// leaving the first alone; once the first was killed, the next start runs normally. The guard
// lives in a private runtime folder of the test's own, or inside a home of its own.
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "kl80x/app/single_instance.h"

namespace {

const char* const kLogName = "KL80XChipConfigurationProg.log";
const char* const kBannerTitle = "| KL80X Chip Configuration Programmer";

}  // namespace

class SingleInstanceTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir dir_;
  QTemporaryDir runtime_;  // the programs' $XDG_RUNTIME_DIR, private to this test
  QString program_;

  QByteArray Log() {
    QFile file(dir_.filePath(kLogName));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }

  QProcessEnvironment Environment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("XDG_RUNTIME_DIR", runtime_.path());
    return env;
  }

  std::unique_ptr<QProcess> Start(const QProcessEnvironment& env, const QStringList& args = {},
                                  const QString& workingDirectory = {}) {
    auto p = std::make_unique<QProcess>();
    p->setWorkingDirectory(workingDirectory.isEmpty() ? dir_.path() : workingDirectory);
    p->setProcessEnvironment(env);
    p->start(program_, args);
    return p;
  }
  std::unique_ptr<QProcess> Start() { return Start(Environment()); }

  // A second start under `env` while `first` runs ends at once, saying nothing.
  void ExpectSecondStartEndsAtOnce(const QProcessEnvironment& env) {
    auto second = Start(env);
    QVERIFY(second->waitForStarted(10000));
    QVERIFY(second->waitForFinished(10000));
    QCOMPARE(second->exitStatus(), QProcess::NormalExit);
    QCOMPARE(second->exitCode(), 0);
    QCOMPARE(second->readAllStandardOutput(), QByteArray());  // no banner, nothing said
    QCOMPARE(second->readAllStandardError(), QByteArray());
  }

  // True once `count` banners stand in the log, while `p` keeps running.
  bool WaitForBanners(QProcess& p, int count) {
    QDeadlineTimer deadline(20000);
    while (!deadline.hasExpired()) {
      if (p.state() == QProcess::NotRunning) return false;
      if (Log().count(kBannerTitle) >= count) return true;
      QTest::qWait(50);
    }
    return false;
  }

  static void Kill(QProcess& p) {
    if (p.state() == QProcess::NotRunning) return;
    const auto pid = static_cast<pid_t>(p.processId());
    if (pid > 0) ::kill(pid, SIGKILL);
    p.waitForFinished(10000);
  }

 private slots:
  void initTestCase() {
    QVERIFY(dir_.isValid());
    QVERIFY(runtime_.isValid());
    // The guards taken in this process, too.
    qputenv("XDG_RUNTIME_DIR", runtime_.path().toLocal8Bit());
    program_ = qEnvironmentVariable("KL80X_PROGRAMMER");
    QVERIFY2(!program_.isEmpty(), "KL80X_PROGRAMMER names the program");
  }

  void guardIsHeldUntilItsHolderLetsGo() {
    using kl80x::SingleInstanceGuard;
    const std::string name = "kl80x-guard-test-" + std::to_string(::getpid());
    auto first = std::make_unique<SingleInstanceGuard>();
    QCOMPARE(first->Acquire(name), SingleInstanceGuard::Result::Acquired);
    SingleInstanceGuard second;
    QCOMPARE(second.Acquire(name), SingleInstanceGuard::Result::HeldElsewhere);
    QVERIFY(!second.Held());
    first.reset();
    QCOMPARE(second.Acquire(name), SingleInstanceGuard::Result::Acquired);
    // The guard lives where only this user can reach it.
    struct stat st {};
    const std::string dir = kl80x::InstanceGuardDirectory();
    QVERIFY(!dir.empty());
    QCOMPARE(::lstat(dir.c_str(), &st), 0);
    QCOMPARE(st.st_uid, ::getuid());
    QCOMPARE(st.st_mode & 077, 0u);
    QCOMPARE(QString::fromStdString(dir), runtime_.path());
    QVERIFY(QFile::remove(QString::fromStdString(dir + "/" + name + ".lock")));
  }

  void secondStartEndsAtOnceAndAKilledFirstNeverBlocks() {
    {
      // The program's guard is per user: a copy that this user runs elsewhere holds it.
      kl80x::SingleInstanceGuard probe;
      if (probe.Acquire(kl80x::kInstanceGuardName) ==
          kl80x::SingleInstanceGuard::Result::HeldElsewhere)
        QSKIP("another instance of the program runs for this user");
    }
    auto first = Start();
    QVERIFY(first->waitForStarted(10000));
    QVERIFY2(WaitForBanners(*first, 1), "the first instance did not come up");

    ExpectSecondStartEndsAtOnce(Environment());
    QCOMPARE(Log().count(kBannerTitle), 1);  // and no log of its own

    QTest::qWait(300);
    QCOMPARE(first->state(), QProcess::Running);

    Kill(*first);
    QCOMPARE(first->exitStatus(), QProcess::CrashExit);

    auto third = Start();
    QVERIFY(third->waitForStarted(10000));
    QVERIFY2(WaitForBanners(*third, 2), "a start after the kill did not come up");
    QTest::qWait(300);
    QCOMPARE(third->state(), QProcess::Running);
    Kill(*third);
  }

  void helpAndVersionPrintAndEndBeforeTheGuard_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("starts");  // what standard output begins with; empty: nothing

    QTest::newRow("--help") << QStringList{"--help"} << QByteArray("Usage: kl80x-programmer ");
    QTest::newRow("--version") << QStringList{"--version"} << QByteArray("kl80x-programmer 1.");
    QTest::newRow("ignored, then --help")
        << QStringList{"-x", "--help"} << QByteArray("Usage: kl80x-programmer ");
    QTest::newRow("first of the two wins")
        << QStringList{"--version", "--help"} << QByteArray("kl80x-programmer 1.");
    // Anything else is ignored: the program goes on to the guard, held here, and ends silently.
    QTest::newRow("unknown option") << QStringList{"--helpme"} << QByteArray();
    QTest::newRow("-h") << QStringList{"-h"} << QByteArray();
  }

  void helpAndVersionPrintAndEndBeforeTheGuard() {
    QFETCH(QStringList, args);
    QFETCH(QByteArray, starts);
    kl80x::SingleInstanceGuard held;  // as a running copy holds it
    QCOMPARE(held.Acquire(kl80x::kInstanceGuardName), kl80x::SingleInstanceGuard::Result::Acquired);
    QTemporaryDir cwd;
    QVERIFY(cwd.isValid());

    auto p = Start(Environment(), args, cwd.path());
    QVERIFY(p->waitForStarted(10000));
    QVERIFY(p->waitForFinished(10000));
    QCOMPARE(p->exitStatus(), QProcess::NormalExit);
    QCOMPARE(p->exitCode(), 0);
    const QByteArray out = p->readAllStandardOutput();
    if (starts.isEmpty())
      QCOMPARE(out, QByteArray());
    else
      QVERIFY2(out.startsWith(starts) && out.endsWith('\n'), out.constData());
    QCOMPARE(p->readAllStandardError(), QByteArray());
    QVERIFY(!QFile::exists(cwd.filePath(kLogName)));  // no window, no log
  }

  // With no runtime folder (as under su, ssh or cron), the guard lives inside the user's home,
  // and a folder that another user made first under a guessable name in the temporary folder
  // (kl80x-UID) changes nothing. The temporary folder is one of this test's own.
  void withoutRuntimeFolderTheGuardLivesInHome() {
    QTemporaryDir home;
    QVERIFY(home.isValid());
    QTemporaryDir shared;
    QVERIFY(shared.isValid());
    QCOMPARE(::chmod(shared.path().toLocal8Bit().constData(), 01777), 0);
    QProcessEnvironment env = Environment();
    env.remove("XDG_RUNTIME_DIR");
    env.insert("HOME", home.path());
    env.insert("TMPDIR", shared.path());

    const std::string planted =
        shared.path().toStdString() + "/kl80x-" + std::to_string(::getuid());
    QCOMPARE(::mkdir(planted.c_str(), 0777), 0);
    QCOMPARE(::chmod(planted.c_str(), 0777), 0);  // open to all, as a hostile user leaves it
    if (::geteuid() == 0) QCOMPARE(::chown(planted.c_str(), 65534, 65534), 0);
    struct stat st {};

    const int banners = Log().count(kBannerTitle);
    auto first = Start(env);
    QVERIFY(first->waitForStarted(10000));
    QVERIFY2(WaitForBanners(*first, banners + 1),
             "the program did not come up without a runtime folder");
    const QString lock = home.filePath(".cache/kl80x/run/KL800ChipConfigurationProg.lock");
    QVERIFY2(QFile::exists(lock), qPrintable(lock));
    QCOMPARE(::lstat(home.filePath(".cache/kl80x/run").toLocal8Bit().constData(), &st), 0);
    QCOMPARE(st.st_mode & 077, 0u);

    ExpectSecondStartEndsAtOnce(env);
    QCOMPARE(first->state(), QProcess::Running);
    // Nothing was made in the planted folder.
    QCOMPARE(::lstat((planted + "/KL800ChipConfigurationProg.lock").c_str(), &st), -1);
    Kill(*first);
  }

  // A runtime folder that is not private makes no second instance: the guard goes to the folder
  // inside the home, and the window opens.
  void aRuntimeFolderThatIsNotPrivateIsPassedOver_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("a 0755 folder") << "0755";
    QTest::newRow("a sticky shared folder, as /tmp") << "01777";
    QTest::newRow("another user's folder, as after su") << "other";
  }

  void aRuntimeFolderThatIsNotPrivateIsPassedOver() {
    QFETCH(QString, kind);
    if (kind == "other" && ::geteuid() != 0) QSKIP("a folder of another user needs root (chown)");
    QTemporaryDir base, home;
    QVERIFY(base.isValid() && home.isValid());
    const std::string runtime = base.filePath("run").toStdString();
    QCOMPARE(::mkdir(runtime.c_str(), 0700), 0);
    if (kind == "other")
      QCOMPARE(::chown(runtime.c_str(), 65534, 65534), 0);
    else
      QCOMPARE(::chmod(runtime.c_str(), kind == "0755" ? 0755 : 01777), 0);
    QProcessEnvironment env = Environment();
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime));
    env.insert("HOME", home.path());

    const int banners = Log().count(kBannerTitle);
    auto first = Start(env);
    QVERIFY(first->waitForStarted(10000));
    QVERIFY2(WaitForBanners(*first, banners + 1), "the program did not come up");
    const QString lock = home.filePath(".cache/kl80x/run/KL800ChipConfigurationProg.lock");
    QVERIFY2(QFile::exists(lock), qPrintable(lock));
    QVERIFY(!QFile::exists(QString::fromStdString(runtime + "/KL800ChipConfigurationProg.lock")));
    ExpectSecondStartEndsAtOnce(env);
    QCOMPARE(first->state(), QProcess::Running);
    Kill(*first);
  }

  // Where no private place can be had, the program says why and fails: a silent end would look
  // like the second instance that it is not.
  void withNoPrivatePlaceForTheGuardTheProgramSaysWhy() {
    QTemporaryDir base, home, cwd;
    QVERIFY(base.isValid() && home.isValid() && cwd.isValid());
    const std::string runtime = base.filePath("run").toStdString();
    QCOMPARE(::mkdir(runtime.c_str(), 0755), 0);
    QCOMPARE(::chmod(runtime.c_str(), 0755), 0);
    QVERIFY(QDir(home.path()).mkpath(".cache/kl80x/run"));
    QCOMPARE(::chmod(home.filePath(".cache/kl80x/run").toLocal8Bit().constData(), 0755), 0);
    QProcessEnvironment env = Environment();
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime));
    env.insert("HOME", home.path());

    auto p = Start(env, {}, cwd.path());
    QVERIFY(p->waitForStarted(10000));
    QVERIFY(p->waitForFinished(10000));
    QCOMPARE(p->exitStatus(), QProcess::NormalExit);
    QCOMPARE(p->exitCode(), 1);
    QCOMPARE(p->readAllStandardOutput(), QByteArray());
    const QByteArray err = p->readAllStandardError();
    QVERIFY2(
        err.startsWith("kl80x-programmer: no private folder for the single-instance guard: ") &&
            err.contains(runtime.c_str()) && err.contains("mode 0755") && err.endsWith('\n'),
        err.constData());
    QVERIFY(!QFile::exists(cwd.filePath(kLogName)));  // no window, no log
  }
};

QTEST_GUILESS_MAIN(SingleInstanceTest)
#include "gui_single_instance_test.moc"
