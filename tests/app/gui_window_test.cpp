// SPDX-License-Identifier: MIT
// The real main window, offscreen: its controls, defaults, tab order, the control rules driven by
// user input, the start banner, Help and Randomize.
#include <QAbstractEventDispatcher>
#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QValidator>
#include <QtTest>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>

#include "kl80x/app/control_ids.h"
#include "kl80x/app/dialog_layout.h"
#include "kl80x/app/help.h"
#include "kl80x/app/placement.h"
#include "kl80x/app/serial_number.h"
#include "kl80x/app/setwell_dlg.h"
#include "kl80x/log/logger.h"

using kl80x::CSetwellDlg;
namespace ids = kl80x::ids;

namespace {

// Field and Digits both stand for a line edit and are matched alike; Digits marks the power field,
// whose input rule has its own test in powerFieldTakesDigitsOnly.
enum class Kind { Group, Label, Field, Digits, Button, Radio, Check, List, Pane };

// One row of the design table. A nonzero identifier is looked up as the widget's object name in
// decimal, so 1014 is the widget named "1014".
struct Expected {
  int id;  // 0: found by kind and caption
  Kind kind;
  // Compared for group boxes, labels, buttons, radios and check boxes; for fields, lists and the
  // pane it is empty and ignored.
  const char* caption;
};

// Transcribed from the window's design, independently of the code that builds it.
const Expected kControls[] = {
    {0, Kind::Group, "Device Descriptor"},
    {0, Kind::Label, "Vendor ID"},
    {1014, Kind::Field, ""},
    {0, Kind::Label, "Product ID"},
    {1015, Kind::Field, ""},
    {0, Kind::Group, "String Descriptor"},
    {0, Kind::Label, "Manufacturer"},
    {1021, Kind::Field, ""},
    {0, Kind::Label, "Description"},
    {1022, Kind::Field, ""},
    {0, Kind::Label, "Serial Number"},
    {1023, Kind::Field, ""},
    {1033, Kind::Button, "Randomize"},
    {0, Kind::Group, "Configuration Descriptor"},
    {1028, Kind::Radio, "Bus-powered"},
    {1029, Kind::Radio, "Self-powered"},
    {1008, Kind::Check, "Remote wakeup"},
    {0, Kind::Label, "Max Power (mA)"},
    {1012, Kind::Digits, ""},
    {0, Kind::Group, "Pin Drive Strength Control"},
    {1039, Kind::Label, "FIFO Data"},
    {1045, Kind::List, ""},
    {1047, Kind::Label, "FIFO Clock"},
    {1046, Kind::List, ""},
    {1038, Kind::Label, "GPIO0"},
    {1041, Kind::List, ""},
    {1040, Kind::Label, "GPIO1"},
    {1042, Kind::List, ""},
    {0, Kind::Group, "Interrupt Latency"},
    {0, Kind::Label, "bInterval"},
    {1064, Kind::Field, ""},
    {0, Kind::Group, "Data Transfer"},
    {0, Kind::Label, "FIFO Clock"},
    {1049, Kind::List, ""},
    {0, Kind::Label, "FIFO Mode"},
    {1050, Kind::List, ""},
    {0, Kind::Label, "Channel Config"},
    {1051, Kind::List, ""},
    {0, Kind::Group, "Optional Feature Support"},
    {1005, Kind::Check, " Battery Charging Enabled"},
    {0, Kind::Label, "DCP"},
    {1009, Kind::List, ""},
    {0, Kind::Label, "CDP"},
    {1010, Kind::List, ""},
    {0, Kind::Label, "SDP"},
    {1011, Kind::List, ""},
    {0, Kind::Label, "Default"},
    {1013, Kind::List, ""},
    {1006, Kind::Check, " Ignore Session Underrun"},
    {1065, Kind::Radio, "On Multiple of MaxPacketSize bytes"},
    {1066, Kind::Radio, "On Multiple of FIFO bus-width bytes"},
    {1061, Kind::Check, " Keep FIFO Clock On in Suspend"},
    {1062, Kind::Check, " Disable Chip Powerdown"},
    {0, Kind::Label, "Notification Message Enabled"},
    {1004, Kind::Check, "CH1"},
    {1007, Kind::Check, "CH2"},
    {1027, Kind::Check, "CH3"},
    {1032, Kind::Check, "CH4"},
    {1025, Kind::Pane, ""},
    {1030, Kind::Button, "Help"},
    {1031, Kind::Button, "Erase Configuration"},
    {1024, Kind::Button, "Write Configuration"},
    {1026, Kind::Button, "Read Configuration"},
};

// All 35 tab stops, including those disabled or hidden at open, since the focus chain holds them
// regardless. The order follows neither the numbers nor kControls, and 1028 and 1029 are left out
// because they take focus by click alone.
const int kTabOrder[] = {1004, 1005, 1008, 1012, 1014, 1015, 1021, 1022, 1023, 1024, 1025, 1026,
                         1030, 1031, 1006, 1007, 1027, 1032, 1033, 1049, 1050, 1051, 1045, 1046,
                         1041, 1042, 1009, 1010, 1011, 1013, 1061, 1062, 1064, 1065, 1066};

// The item order in these lists is part of the check, because tests also address items by
// position.
const QStringList kStrengths = {"50 Ohm", "35 Ohm", "25 Ohm", "18 Ohm"};
// The position equals the two-bit value in the text: item 2 is "10", that is GPIO1=1 and GPIO0=0.
const QStringList kPinPairs = {"00 (GPIO1=0, GPIO0=0)", "01 (GPIO1=0, GPIO0=1)",
                               "10 (GPIO1=1, GPIO0=0)", "11 (GPIO1=1, GPIO0=1)"};
// The "channels" column of the rule test holds positions in this list: 0 is "4 Channels", 3 is "1
// OUT Pipe".
const QStringList kChannels = {"4 Channels", "2 Channels", "1 Channel", "1 OUT Pipe", "1 IN Pipe"};
// Position 0 is "190 Mode" and 1 is "800 Mode"; the "mode" column of the rule test uses these
// numbers.
const QStringList kModes = {"190 Mode", "800 Mode"};
const QStringList kClocks = {"100 MHz", "66 MHz"};

const char* const kTitle = "KL80X Chip Configuration Programmer";
// A relative name, so it resolves in the temporary directory that initTestCase makes current.
const char* const kLogName = "KL80XChipConfigurationProg.log";
// The logger's file-line prefix: date, time to the millisecond and thread id.
const char* const kPrefix = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3}\]\[\d{6,}\] )";

// The casts accept subclasses too. Push, radio and check buttons are sibling classes in Qt, so
// none of them passes for another.
bool Matches(QWidget* w, Kind kind) {
  switch (kind) {
    case Kind::Group:
      return qobject_cast<QGroupBox*>(w) != nullptr;
    case Kind::Label:
      return qobject_cast<QLabel*>(w) != nullptr;
    case Kind::Field:
    case Kind::Digits:
      return qobject_cast<QLineEdit*>(w) != nullptr;
    case Kind::Button:
      return qobject_cast<QPushButton*>(w) != nullptr;
    case Kind::Radio:
      return qobject_cast<QRadioButton*>(w) != nullptr;
    case Kind::Check:
      return qobject_cast<QCheckBox*>(w) != nullptr;
    case Kind::List:
      return qobject_cast<QComboBox*>(w) != nullptr;
    case Kind::Pane:
      return qobject_cast<QPlainTextEdit*>(w) != nullptr;
  }
  // Each enumerator returns above, so this is reached just for a value outside the enumeration.
  return false;
}

QString Caption(QWidget* w) {
  if (auto* g = qobject_cast<QGroupBox*>(w)) return g->title();
  if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
  // The common base class covers push buttons, radio buttons and check boxes in one cast.
  if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text();
  return {};
}

QStringList Items(QComboBox* list) {
  QStringList items;
  for (int i = 0; i < list->count(); ++i) items << list->itemText(i);
  return items;
}

// Opened without the Text flag, so CR LF pairs arrive unchanged and byte offsets match the file. A
// file that cannot be opened reads as empty and shows up as a failed comparison in the caller.
QByteArray ReadLog() {
  QFile file(kLogName);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll();
}

}  // namespace

// Qt Test runs each private slot as a test, once per data row where a _data slot exists. init()
// opens a fresh window before every run and cleanup() destroys it, so no test depends on form
// state left by another; the log file and the global logger pointer are shared, so tests that
// touch them measure from a starting point or restore what they change. A failed QVERIFY inside a
// helper returns from that helper alone, and the test body carries on after it.
class WindowTest : public QObject {
  Q_OBJECT

 private:
  // Declared before dlg_, so it is destroyed after the window.
  QTemporaryDir dir_;
  // Owned here and replaced by Open(); it is null outside the span from init() to cleanup().
  std::unique_ptr<CSetwellDlg> dlg_;

  // Finds a control by its identifier written in decimal as the object name. A missing one aborts
  // the whole run, so callers need not test for null.
  QWidget* W(int id) {
    QWidget* w = dlg_->findChild<QWidget*>(QString::number(id));
    if (w == nullptr) qFatal("no control %d", id);
    return w;
  }
  // The cast gives null if the identifier belongs to another kind of widget, and callers
  // dereference the result unchecked; pass list identifiers here and button identifiers to
  // Button().
  QComboBox* List(int id) { return qobject_cast<QComboBox*>(W(id)); }
  QAbstractButton* Button(int id) { return qobject_cast<QAbstractButton*>(W(id)); }
  // Empty when the list has no selection, that is at position -1.
  QString Shown(int id) { return List(id)->currentText(); }

  // Chooses an item the way a user does: opens the list and clicks the item.
  void Pick(int id, const QString& text) {
    QComboBox* list = List(id);
    // findText matches the whole text with case by default and returns -1 when the item is absent.
    const int index = list->findText(text);
    QVERIFY2(index >= 0, qPrintable(text));
    list->showPopup();
    QAbstractItemView* view = list->view();
    // The item's rectangle is asked for after the popup is on screen, when its view has been laid
    // out.
    QVERIFY(QTest::qWaitForWindowExposed(view->window()));
    const QRect item = view->visualRect(view->model()->index(index, 0));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, item.center());
    // Keeps events running until the popup has closed, so the caller reads the list after the
    // choice is finished.
    QTRY_VERIFY(!view->isVisible());
  }
  // Clicks a check box or button with the mouse.
  void Click(int id) {
    QAbstractButton* b = Button(id);
    // Four pixels from the left at half height hits the indicator of a check box or radio button.
    // The middle of a wide control could fall in the blank area past its caption, where Qt ignores
    // the click.
    QTest::mouseClick(b, Qt::LeftButton, {}, QPoint(4, b->height() / 2));
  }
  void Open(const CSetwellDlg::Options& options = {}) {
    // The old window goes first; assigning straight from make_unique would build the new one while
    // the old one still existed.
    dlg_.reset();
    dlg_ = std::make_unique<CSetwellDlg>(options);
    dlg_->show();
    QVERIFY(QTest::qWaitForWindowExposed(dlg_.get()));
  }

  // Kept out of the private slots so that Qt Test does not run it as a test of its own.
  void VerifyDefaults();

 private slots:
  // Runs once before the first init(), so the directory is already changed when the first window
  // opens.
  void initTestCase() {
    QVERIFY(dir_.isValid());
    QVERIFY(QDir::setCurrent(dir_.path()));  // the log file lands here
  }
  void init() { Open(); }
  // Qt Test calls this after a failed test as well, so a failure leaves no window open for the
  // next one.
  void cleanup() { dlg_.reset(); }

  void everyControlHasItsIdentifierKindAndCaption();
  void controlsAtOpenEnabledAndVisibleAsDesigned();
  void listsHoldTheirItemsInOrder();
  void formShowsTheDefaults();
  void windowWithoutLoggerStillOpensWithDefaults();
  void tabOrderAndInitialFocus();
  void keyboardTabVisitsEnabledStopsInOrder();
  void tabVisitsBothSessionCloseOptionsAndNeverThePowerPair();
  void captionsFitTheirControlsAndGroupsHoldTheirContents();
  void windowIsFixedSizeWithMinimiseButOnlyNoMaximise();
  void windowOpensWithItsTopLeftOnTheScreen();
  void windowDestroyedByAnotherClientEndsAsEscapeDoes();
  void noPushButtonIsADefaultButton();
  void powerFieldTakesDigitsOnly();
  void radioPairsAreExclusive();

  void batteryChargingEnablesPinListsKeepingSelections();
  void fifoModeAndChannelRules_data();
  void fifoModeAndChannelRules();
  void ignoreSessionUnderrunRule_data();
  void ignoreSessionUnderrunRule();
  void changesByProgramRunNoRule();

  void bannerGoesToTheFileAndOnlyTheTitleToThePane();
  void helpTwiceLeavesOneCopyInPaneAndTwoInFile();
  void helpWithoutLoggerClearsThePaneOnly();
  void paneScrollsItselfToNewText();
  void randomizeFromSeedOne();
  void randomizeAlwaysGivesFifteenAlphabetCharacters();
  void closingReleasesTheCommandHost();
};

void WindowTest::everyControlHasItsIdentifierKindAndCaption() {
  // Direct children only, so widgets that Qt creates inside a list or the pane are not counted as
  // controls.
  QList<QWidget*> unnamed;
  for (QWidget* w : dlg_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
    if (w->objectName().isEmpty() && (qobject_cast<QGroupBox*>(w) || qobject_cast<QLabel*>(w)))
      unnamed << w;

  // Counts the rows without an identifier and is compared with a fixed number below, which guards
  // the table itself against a lost or added row.
  int expectedUnnamed = 0;
  for (const Expected& e : kControls) {
    const QString caption = QString::fromUtf8(e.caption);
    if (e.id != 0) {
      QWidget* w = W(e.id);
      QVERIFY2(Matches(w, e.kind), qPrintable(QString::number(e.id)));
      QCOMPARE(w->parentWidget(), dlg_.get());
      // The kinds excluded here show content rather than a caption; their contents are checked in
      // VerifyDefaults.
      if (e.kind != Kind::Field && e.kind != Kind::Digits && e.kind != Kind::List &&
          e.kind != Kind::Pane)
        QCOMPARE(Caption(w), caption);
      continue;
    }
    ++expectedUnnamed;
    const auto found = std::find_if(unnamed.begin(), unnamed.end(), [&](QWidget* w) {
      return Matches(w, e.kind) && Caption(w) == caption;
    });
    QVERIFY2(found != unnamed.end(), e.caption);
    unnamed.erase(found);  // each caption counts once: "FIFO Clock" is there twice
  }
  QVERIFY2(unnamed.isEmpty(), "group boxes or labels beyond the design");
  // Seven group boxes and fifteen labels carry no identifier.
  QCOMPARE(expectedUnnamed, 22);
  // Catches an extra control of any other kind or one with an identifier, which the leftover check
  // above would miss.
  QCOMPARE(dlg_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly).size(),
           qsizetype(std::size(kControls)));
  QCOMPARE(dlg_->windowTitle(), QString(kTitle));
}

void WindowTest::controlsAtOpenEnabledAndVisibleAsDesigned() {
  // The four pin lists wait for 1005 and the session-close pair for 1006; 1061 and 1062 are hidden
  // as well as disabled.
  const QList<int> disabled = {1009, 1010, 1011, 1013, 1064, 1065, 1066, 1061, 1062};
  for (const Expected& e : kControls) {
    if (e.id == 0) continue;
    QWidget* w = W(e.id);
    const bool hidden = e.id == 1061 || e.id == 1062;
    QCOMPARE(w->isVisible(), !hidden);
    QCOMPARE(w->isEnabled(), !disabled.contains(e.id));
  }
  auto* pane = qobject_cast<QPlainTextEdit*>(W(ids::kOutputPane));
  QVERIFY(!pane->isReadOnly());
  // Tab then leaves the pane instead of typing a tab character; the keyboard test needs this,
  // since 1025 is one of its stops.
  QVERIFY(pane->tabChangesFocus());
  for (QComboBox* list : dlg_->findChildren<QComboBox*>()) QVERIFY(!list->isEditable());
}

void WindowTest::listsHoldTheirItemsInOrder() {
  for (int id : {1045, 1046, 1041, 1042}) QCOMPARE(Items(List(id)), kStrengths);
  for (int id : {1009, 1010, 1011, 1013}) QCOMPARE(Items(List(id)), kPinPairs);
  QCOMPARE(Items(List(1051)), kChannels);
  QCOMPARE(Items(List(1050)), kModes);
  QCOMPARE(Items(List(1049)), kClocks);
}

// Compares each field, list and button with the state expected right after opening. A failure
// returns from here and is still recorded against the calling test.
void WindowTest::VerifyDefaults() {
  const struct {
    int id;
    const char* text;
  } texts[] = {{1014, "0x3C5A"},
               {1015, "0x7A31"},
               {1021, "TORV"},
               {1022, "TORV SuperSpeed-FIFO Bridge"},
               {1023, "000000000001"},
               {1012, "96"},
               {1064, "9"}};
  for (const auto& t : texts) QCOMPARE(qobject_cast<QLineEdit*>(W(t.id))->text(), QString(t.text));

  const struct {
    int id;
    const char* shown;
  } lists[] = {{1049, "100 MHz"},
               {1050, "800 Mode"},
               {1051, "4 Channels"},
               {1045, "50 Ohm"},
               {1046, "50 Ohm"},
               {1041, "50 Ohm"},
               {1042, "50 Ohm"},
               {1009, "11 (GPIO1=1, GPIO0=1)"},
               {1010, "10 (GPIO1=1, GPIO0=0)"},
               {1011, "01 (GPIO1=0, GPIO0=1)"},
               {1013, "00 (GPIO1=0, GPIO0=0)"}};
  // Compares the displayed text, not the position, so a reordered list does not hide a wrong
  // default.
  for (const auto& l : lists) QCOMPARE(Shown(l.id), QString(l.shown));

  // The loop below checks both directions: these two must be on and the other eleven off.
  const QList<int> checked = {1029, 1008};
  for (int id : {1028, 1029, 1008, 1004, 1007, 1027, 1032, 1005, 1006, 1065, 1066, 1061, 1062})
    QCOMPARE(Button(id)->isChecked(), checked.contains(id));
}

void WindowTest::formShowsTheDefaults() {
  VerifyDefaults();
}

void WindowTest::windowWithoutLoggerStillOpensWithDefaults() {
  // The pointer is put back right after Open() and before the checks, which return early on
  // failure, so a failed check cannot leave later tests without a logger.
  kl80x::CLogger* const saved = kl80x::g_pLogger;
  kl80x::g_pLogger = nullptr;
  CSetwellDlg::Options options;
  options.createLogger = false;
  Open(options);
  kl80x::g_pLogger = saved;
  VerifyDefaults();
  // With a logger the pane would already hold the title line written at opening.
  QCOMPARE(qobject_cast<QPlainTextEdit*>(W(ids::kOutputPane))->toPlainText(), QString());
  QCOMPARE(Items(List(1051)), kChannels);
}

void WindowTest::tabOrderAndInitialFocus() {
  // The application reports no focus widget until one of its windows is active, so the tests that
  // read the focus activate the window and wait first.
  dlg_->activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(dlg_.get()));
  QCOMPARE(QApplication::focusWidget(), W(1004));

  // The focus chain, as far as it holds tab stops, is exactly the designed order.
  QList<int> chain;
  // Walks Qt's circular focus chain from 1004 until it comes round again. Labels, group boxes and
  // the dialog itself are also links in that chain, so the condition below keeps just the widgets
  // that accept Tab. If 1004 does not come round, the walk ends once 65 stops are collected.
  QWidget* w = W(1004);
  do {
    if ((w->focusPolicy() & Qt::TabFocus) != 0 && w->window() == dlg_.get() && w != dlg_.get()) {
      bool ok = false;
      const int id = w->objectName().toInt(&ok);
      // Converting an empty or non-numeric object name fails, so a tab stop that Qt adds inside a
      // control is reported here instead of being recorded as 0.
      QVERIFY2(ok, qPrintable("tab stop without identifier: " + Caption(w)));
      chain << id;
    }
    w = w->nextInFocusChain();
  } while (w != W(1004) && chain.size() <= 64);
  QCOMPARE(chain, QList<int>(std::begin(kTabOrder), std::end(kTabOrder)));
  // The power-source pair takes the focus only by click.
  for (int id : {1028, 1029}) QCOMPARE(W(id)->focusPolicy(), Qt::ClickFocus);
}

void WindowTest::keyboardTabVisitsEnabledStopsInOrder() {
  dlg_->activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(dlg_.get()));
  // Disabled and hidden widgets stay in the focus chain but Tab skips them, so the expected stops
  // are filtered by the live state.
  QList<int> stops;
  for (int id : kTabOrder)
    if (W(id)->isEnabled() && W(id)->isVisible()) stops << id;
  // The 35 designed stops less the nine disabled at open.
  QCOMPARE(stops.size(), 26);
  QCOMPARE(QApplication::focusWidget(), W(stops.front()));

  // Round once, back to the first stop.
  for (int i = 1; i <= stops.size(); ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    // The remainder wraps the last step: with 26 stops, i = 26 gives index 0, which is 1004 again.
    QCOMPARE(QApplication::focusWidget()->objectName().toInt(), stops[i % stops.size()]);
  }
}

void WindowTest::tabVisitsBothSessionCloseOptionsAndNeverThePowerPair() {
  dlg_->activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(dlg_.get()));
  // Must be stored before the click, because the rule runs on the click; with 0x0102 in place 1066
  // would stay disabled and take no tab stop.
  dlg_->Commands().m_firmwareVersion.store(0x0103);
  Click(1006);  // both session-close options enabled, the first one checked
  QVERIFY(W(1065)->isEnabled() && W(1066)->isEnabled());
  Click(1029);  // a mouse click focuses a power radio button, which takes no tab stop
  QCOMPARE(QApplication::focusWidget(), W(1029));

  // Collected after the click, so it holds the 26 stops of a fresh window plus 1065 and 1066.
  QList<int> stops;
  for (int id : kTabOrder)
    if (W(id)->isEnabled() && W(id)->isVisible()) stops << id;
  QVERIFY(stops.contains(1065) && stops.contains(1066));
  // Twice round, forwards and backwards: every enabled stop once a round, nothing else.
  for (const Qt::KeyboardModifiers mods :
       {Qt::KeyboardModifiers(), Qt::KeyboardModifiers(Qt::ShiftModifier)}) {
    QList<int> visited;
    // The focus starts on a power radio button, which is not a stop, so the first round is there
    // to get onto the regular cycle. The counts below use the second round alone.
    for (int i = 0; i < 2 * stops.size(); ++i) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, mods);
      visited << QApplication::focusWidget()->objectName().toInt();
    }
    for (int id : {1028, 1029}) QVERIFY2(!visited.contains(id), qPrintable(QString::number(id)));
    QCOMPARE(visited.mid(stops.size()).count(1065), 1);
    QCOMPARE(visited.mid(stops.size()).count(1066), 1);
    QList<int> round = visited.mid(stops.size());
    // Sorted because this test asks whether each stop is met exactly once; the order is the
    // concern of the test before it.
    std::sort(round.begin(), round.end());
    QList<int> expected = stops;
    std::sort(expected.begin(), expected.end());
    QCOMPARE(round, expected);
    // Puts the focus off the list of stops again, so the backward pass also has to leave a power
    // radio button and not return to it.
    Click(1028);  // and again from the other one, going back
    QCOMPARE(QApplication::focusWidget(), W(1028));
  }
}

void WindowTest::windowOpensWithItsTopLeftOnTheScreen() {
  // The available area leaves out space reserved by the desktop, such as panels, and its origin
  // need not be 0, 0.
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  const kl80x::WindowPlace place = kl80x::PlaceWindow(
      {area.x(), area.y(), area.width(), area.height()}, dlg_->width(), dlg_->height());
  QCOMPARE(dlg_->pos(), QPoint(place.x, place.y));
  // Checked apart from PlaceWindow, so a wrong result there cannot satisfy both comparisons. Only
  // the corner is required on the screen; a window larger than the area may run past it.
  QVERIFY(area.contains(dlg_->pos()));
}

namespace {

// An X server's DestroyNotify for `window`, as the toolkit hands it to native event filters.
bool DeliverDestroyNotify(WId window, std::uint8_t type = 17) {
  // Core X11 events are 32 bytes; whatever is not set below stays zero.
  std::array<unsigned char, 32> event{};
  event[0] = type;
  // The event holds window identifiers in four bytes, while WId may be wider, so the value is
  // narrowed before copying.
  const auto id = static_cast<std::uint32_t>(window);
  std::memcpy(event.data() + 4, &id, sizeof id);  // the window it is reported on
  std::memcpy(event.data() + 8, &id, sizeof id);  // the window destroyed
  qintptr result = 0;
  // Passes the bytes through the installed native event filters and returns true if one of them
  // claims the event.
  return QAbstractEventDispatcher::instance()->filterNativeEvent("xcb_generic_event_t",
                                                                 event.data(), &result);
}

}  // namespace

void WindowTest::windowDestroyedByAnotherClientEndsAsEscapeDoes() {
  const WId own = dlg_->winId();
  // Another window's end, or a copy sent by a client (the sent-event bit), leaves it open.
  QVERIFY(!DeliverDestroyNotify(own + 1));
  // The top bit of the type marks an event sent by a client: 17 | 0x80 is 145, so a filter
  // comparing the whole byte with 17 does not match it.
  QVERIFY(!DeliverDestroyNotify(own, 17 | 0x80));
  // Lets a queued close take effect, so the check that the window is still open would notice one.
  QCoreApplication::processEvents();
  QVERIFY(dlg_->isVisible());
  QVERIFY(!dlg_->Commands().StopRequested());

  QVERIFY(!DeliverDestroyNotify(own));  // the toolkit still sees the event
  // The window need not close within the filter call itself, so this waits for it while events
  // run.
  QTRY_VERIFY(!dlg_->isVisible());
  QCOMPARE(dlg_->result(), int(QDialog::Rejected));
  QVERIFY(dlg_->Commands().StopRequested());  // the commands were told to stop, as after Escape
}

void WindowTest::captionsFitTheirControlsAndGroupsHoldTheirContents() {
  for (QWidget* w : dlg_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    const QString what = Caption(w) + " " + w->objectName();
    if (qobject_cast<QCheckBox*>(w) || qobject_cast<QRadioButton*>(w)) {
      // For these kinds the size hint covers the indicator, the spacing and the caption together,
      // so measuring the text alone would not be enough.
      QVERIFY2(w->sizeHint().width() <= w->width(), qPrintable("clipped: " + what));
    } else if (auto* button = qobject_cast<QPushButton*>(w)) {
      // A push button's size hint includes the style's padding around the text, so the test is
      // narrower: caption, frame on both sides and two spare pixels.
      const int frame = button->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, button);
      QVERIFY2(button->fontMetrics().horizontalAdvance(button->text()) + 2 * frame + 2 <=
                   button->width(),
               qPrintable("clipped: " + what));
    } else if (auto* label = qobject_cast<QLabel*>(w)) {
      QVERIFY2(label->fontMetrics().horizontalAdvance(label->text()) <= label->width(),
               qPrintable("clipped: " + what));
    }
    // The controls are direct children of the dialog, so their geometry and its rectangle share
    // one coordinate system.
    QVERIFY2(dlg_->rect().contains(w->geometry()), qPrintable("outside the window: " + what));
  }

  // Whatever lies inside a group box in dialog units lies inside it on screen, and the window
  // scales with the font it uses.
  const kl80x::DialogBaseUnits base = kl80x::BaseUnitsFor(dlg_->font());
  QVERIFY(base.x >= 4 && base.y >= 8);
  const auto units = kl80x::DialogControls();
  const QList<QGroupBox*> groups = dlg_->findChildren<QGroupBox*>();
  for (const kl80x::ControlEntry& g : units) {
    if (g.kind != kl80x::ControlKind::GroupBox) continue;
    // Group boxes have no identifier, so the layout entry and the widget are paired by title.
    const auto box = std::find_if(groups.begin(), groups.end(),
                                  [&](QGroupBox* b) { return b->title() == g.caption; });
    QVERIFY(box != groups.end());
    const QRect inUnits(g.x, g.y, g.width, g.height);
    int inside = 0;
    for (const kl80x::ControlEntry& c : units) {
      // The height is cut to 14 units for this test, so an entry stated as 60 units high counts as
      // inside when its top 14 units are. Entries without an identifier are skipped because W()
      // could not find their widgets.
      if (c.id == 0 || !inUnits.contains(QRect(c.x, c.y, c.width, std::min(c.height, 14))))
        continue;
      ++inside;
      QVERIFY2((*box)->geometry().contains(W(c.id)->geometry()),
               qPrintable(QString::number(c.id) + " leaves " + g.caption));
    }
    // Without this a group box with no contents found would pass untested.
    QVERIFY(inside > 0);
  }
}

void WindowTest::windowIsFixedSizeWithMinimiseButOnlyNoMaximise() {
  // Equal minimum and maximum sizes are what stop the user from resizing the window.
  QCOMPARE(dlg_->minimumSize(), dlg_->maximumSize());
  QCOMPARE(dlg_->size(), dlg_->minimumSize());
  const Qt::WindowFlags flags = dlg_->windowFlags();
  QVERIFY(flags & Qt::WindowMinimizeButtonHint);
  QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
  QVERIFY(flags & Qt::WindowCloseButtonHint);
  QVERIFY(dlg_->parentWidget() == nullptr);
}

void WindowTest::noPushButtonIsADefaultButton() {
  const QList<QPushButton*> buttons = dlg_->findChildren<QPushButton*>();
  QCOMPARE(buttons.size(), 5);
  // In a QDialog, Enter presses a default or auto-default button. Both must be off for Enter in a
  // field to accept the dialog instead.
  for (QPushButton* b : buttons) {
    QVERIFY(!b->isDefault());
    QVERIFY(!b->autoDefault());
  }
  // Enter on a field ends the window, as the dialog's OK does; on a push button it clicks it.
  QTest::keyClick(W(1023), Qt::Key_Return);
  QVERIFY(!dlg_->isVisible());
  QCOMPARE(dlg_->result(), int(QDialog::Accepted));

  Open();
  // The accepted window is closed, so the second half works on a new one and compares with that
  // one's serial number.
  const QString before = qobject_cast<QLineEdit*>(W(1023))->text();
  W(1033)->setFocus();
  QTest::keyClick(W(1033), Qt::Key_Return);
  QVERIFY(dlg_->isVisible());
  QVERIFY(qobject_cast<QLineEdit*>(W(1023))->text() != before);

  QTest::keyClick(W(1014), Qt::Key_Escape);
  QVERIFY(!dlg_->isVisible());
  QCOMPARE(dlg_->result(), int(QDialog::Rejected));
}

void WindowTest::powerFieldTakesDigitsOnly() {
  auto* power = qobject_cast<QLineEdit*>(W(1012));
  power->clear();
  // The keys arrive one at a time and each is accepted or refused alone: 9, 0 and 0 stay, while a,
  // the dash, the dot and x are dropped.
  QTest::keyClicks(power, "9a0-0.x");
  QCOMPARE(power->text(), QString("900"));
  // The other fields take any text.
  auto* vendor = qobject_cast<QLineEdit*>(W(1014));
  vendor->clear();
  QTest::keyClicks(vendor, "0x12G");
  QCOMPARE(vendor->text(), QString("0x12G"));
}

void WindowTest::radioPairsAreExclusive() {
  // Self-powered is the default, so clicking the other one first makes each click a real change.
  Click(1028);
  QVERIFY(Button(1028)->isChecked());
  QVERIFY(!Button(1029)->isChecked());
  Click(1029);
  QVERIFY(!Button(1028)->isChecked());
  QVERIFY(Button(1029)->isChecked());
  // The session-close pair is a pair of its own.
  Click(1006);
  QVERIFY(Button(1065)->isChecked());
  // Checking 1065 must not clear 1029, which it would if all four radio buttons formed a single
  // group.
  QVERIFY(Button(1029)->isChecked());
}

void WindowTest::batteryChargingEnablesPinListsKeepingSelections() {
  // The order matters: before[1] below stands for 1010, the second entry.
  const QList<int> pins = {1009, 1010, 1011, 1013};
  QStringList before;
  for (int id : pins) before << Shown(id);

  Click(1005);
  QVERIFY(Button(1005)->isChecked());
  for (int id : pins) QVERIFY(W(id)->isEnabled());
  // The default of 1010 is "10", so choosing "00" makes a change that must survive switching the
  // feature off and on.
  Pick(1010, kPinPairs[0]);
  before[1] = kPinPairs[0];

  Click(1005);
  QVERIFY(!Button(1005)->isChecked());
  for (int id : pins) QVERIFY(!W(id)->isEnabled());
  Click(1005);
  QStringList after;
  for (int id : pins) {
    QVERIFY(W(id)->isEnabled());
    after << Shown(id);
  }
  QCOMPARE(after, before);
}

void WindowTest::fifoModeAndChannelRules_data() {
  QTest::addColumn<int>("mode");      // position shown beforehand, set by program
  QTest::addColumn<int>("channels");  // position shown beforehand, set by program; -1 for none
  QTest::addColumn<int>("pickList");  // the list the user picks in
  QTest::addColumn<QString>("pick");
  QTest::addColumn<QString>("shown");  // channel list afterwards

  // The row starts at 800 Mode (1) with 2 Channels (1); picking 190 Mode must move the channel
  // list to "1 Channel". The rows below show that the two pipe choices survive that change.
  QTest::newRow("190 Mode with 2 Channels") << 1 << 1 << 1050 << "190 Mode"
                                            << "1 Channel";
  QTest::newRow("190 Mode with 4 Channels") << 1 << 0 << 1050 << "190 Mode"
                                            << "1 Channel";
  QTest::newRow("190 Mode with none") << 1 << -1 << 1050 << "190 Mode"
                                      << "1 Channel";
  QTest::newRow("190 Mode with 1 OUT Pipe") << 1 << 3 << 1050 << "190 Mode"
                                            << "1 OUT Pipe";
  QTest::newRow("190 Mode with 1 IN Pipe") << 1 << 4 << 1050 << "190 Mode"
                                           << "1 IN Pipe";
  // A real change to 800 Mode gives "4 Channels" whatever was shown before, including a pipe or
  // nothing.
  QTest::newRow("800 Mode with 1 IN Pipe") << 0 << 4 << 1050 << "800 Mode"
                                           << "4 Channels";
  QTest::newRow("800 Mode with 1 Channel") << 0 << 2 << 1050 << "800 Mode"
                                           << "4 Channels";
  QTest::newRow("800 Mode with none") << 0 << -1 << 1050 << "800 Mode"
                                      << "4 Channels";
  QTest::newRow("800 Mode again with 4") << 1 << 0 << 1050 << "800 Mode"
                                         << "4 Channels";
  // The rules react to a change of selection only: the mode already shown changes nothing.
  QTest::newRow("800 Mode again with 1 IN Pipe") << 1 << 4 << 1050 << "800 Mode"
                                                 << "1 IN Pipe";
  QTest::newRow("800 Mode again with 1 Channel") << 1 << 2 << 1050 << "800 Mode"
                                                 << "1 Channel";
  // From here the user picks in the channel list. Under 190 Mode, starting at "1 Channel", a pick
  // of 4 or 2 Channels must fall back to "1 Channel", while a pipe stays; under 800 Mode each pick
  // tried stays.
  QTest::newRow("4 Channels under 190") << 0 << 2 << 1051 << "4 Channels"
                                        << "1 Channel";
  QTest::newRow("2 Channels under 190") << 0 << 2 << 1051 << "2 Channels"
                                        << "1 Channel";
  QTest::newRow("1 OUT Pipe under 190") << 0 << 2 << 1051 << "1 OUT Pipe"
                                        << "1 OUT Pipe";
  QTest::newRow("4 Channels under 800") << 1 << 3 << 1051 << "4 Channels"
                                        << "4 Channels";
  QTest::newRow("2 Channels under 800") << 1 << 0 << 1051 << "2 Channels"
                                        << "2 Channels";
  QTest::newRow("1 IN Pipe under 800") << 1 << 0 << 1051 << "1 IN Pipe"
                                       << "1 IN Pipe";
}

void WindowTest::fifoModeAndChannelRules() {
  QFETCH(int, mode);
  QFETCH(int, channels);
  QFETCH(int, pickList);
  QFETCH(QString, pick);
  QFETCH(QString, shown);
  // Setting the lists through the form runs no rule, so pairs that a rule would correct, such as
  // 190 Mode with no channel, can be prepared.
  dlg_->DirectForm().Select(ids::kFifoMode, mode);
  dlg_->DirectForm().Select(ids::kChannelConfig, channels);
  // Confirms that the starting state held, including -1 for no selection, before the user's pick
  // is judged.
  QCOMPARE(List(1051)->currentIndex(), channels);

  Pick(pickList, pick);
  QCOMPARE(Shown(1051), shown);
  // A pick in the mode list must stay as picked, and a pick in the channel list must leave the
  // mode alone.
  QCOMPARE(List(1050)->currentIndex(), pickList == 1050 ? kModes.indexOf(pick) : mode);
}

void WindowTest::ignoreSessionUnderrunRule_data() {
  QTest::addColumn<quint32>("firmware");
  QTest::addColumn<bool>("busWidthEnabled");

  // Zero stands for no version read yet and counts as older than 0x0103.
  QTest::newRow("before any read") << 0u << false;
  QTest::newRow("firmware 0x0102") << 0x0102u << false;
  QTest::newRow("firmware 0x0103") << 0x0103u << true;
  // Taken as a signed number this would be -1, below 0x0103, and the option would wrongly stay
  // disabled.
  QTest::newRow("firmware 0xFFFFFFFF, unsigned") << 0xFFFFFFFFu << true;
}

void WindowTest::ignoreSessionUnderrunRule() {
  QFETCH(quint32, firmware);
  QFETCH(bool, busWidthEnabled);
  // Stored before the click because the rule looks at the version when the check box changes.
  dlg_->Commands().m_firmwareVersion.store(firmware);

  Click(1006);
  QVERIFY(Button(1006)->isChecked());
  QVERIFY(Button(1065)->isChecked());
  QVERIFY(W(1065)->isEnabled());
  QVERIFY(!Button(1066)->isChecked());
  QCOMPARE(W(1066)->isEnabled(), busWidthEnabled);

  // A disabled 1066 would ignore the click, so this step applies to the newer firmware rows only.
  if (busWidthEnabled) {
    Click(1066);  // the user picks the other option of the pair
    QVERIFY(Button(1066)->isChecked());
    QVERIFY(!Button(1065)->isChecked());
  }

  // Qt refuses to uncheck the checked button of an exclusive group, so clearing the pair takes
  // more than a plain setChecked(false). For newer firmware this starts with 1066 checked, for the
  // others with 1065.
  Click(1006);
  QVERIFY(!Button(1006)->isChecked());
  for (int id : {1065, 1066}) {
    QVERIFY(!Button(id)->isChecked());
    QVERIFY(!W(id)->isEnabled());
  }
}

void WindowTest::changesByProgramRunNoRule() {
  kl80x::FormAccess& form = dlg_->DirectForm();
  form.Select(ids::kFifoMode, 0);  // 190 Mode beside 4 Channels: no rule runs
  QCOMPARE(Shown(1051), QString("4 Channels"));
  form.SetChecked(ids::kBatteryCharging, true);
  // The check mark is set, yet the pin lists stay disabled: enabling them is part of the rule that
  // a user's click runs.
  for (int id : {1009, 1010, 1011, 1013}) QVERIFY(!W(id)->isEnabled());
  form.SetChecked(ids::kIgnoreSessionUnderrun, true);
  QVERIFY(!Button(1065)->isChecked());
  QVERIFY(!W(1065)->isEnabled());

  // A check made by program on the bus-width option, as a read of newer firmware leaves it,
  // gives way when the rule checks its partner: the pair never shows both.
  form.SetChecked(ids::kIgnoreSessionUnderrun, false);
  form.SetChecked(ids::kOnBusWidth, true);
  // The box was unchecked by program just before, so this click switches it on and runs the rule;
  // on a checked box it would clear the pair instead.
  Click(1006);
  QVERIFY(Button(1065)->isChecked());
  QVERIFY(!Button(1066)->isChecked());
}

void WindowTest::bannerGoesToTheFileAndOnlyTheTitleToThePane() {
  // The window of init() wrote the latest banner; check the file's last one.
  const QString log = QString::fromUtf8(ReadLog());
  // One space and sixty dashes, the line above and below the banner.
  const QString dashes = " " + QString(60, '-');
  // The banner lines carry no time prefix, but the title line after them does. The closing \z ties
  // the match to the end of the file, which picks the latest banner when earlier windows have
  // written theirs.
  const QRegularExpression banner(QRegularExpression::escape(dashes) + R"(\r\n)" +
                                  R"(\| KL80X Chip Configuration Programmer\r\n)" +
                                  R"(\| Built   [A-Z][a-z]{2} [ \d]\d \d{4} \d\d:\d\d:\d\d\r\n)" +
                                  R"(\| Started (\d\d)  (\d\d) (\d{4}) \d\d:\d\d:\d\d\r\n)" +
                                  QRegularExpression::escape(dashes) + R"(\r\n\r\n)" + kPrefix +
                                  R"(KL80X Chip Configuration Programmer\r\n\r\n\z)");
  const QRegularExpressionMatch m = banner.match(log);
  QVERIFY2(m.hasMatch(), qPrintable(log.right(600)));
  const QDate today = QDate::currentDate();
  // The start date is captured as month, day, year, while QDate takes year, month, day.
  const QDate started(m.captured(3).toInt(), m.captured(1).toInt(), m.captured(2).toInt());
  // One day of tolerance covers a run that passes midnight between opening the window and this
  // check.
  QVERIFY(std::abs(started.daysTo(today)) <= 1);

  // The pane shows plain line feeds and no time prefix, unlike the same line in the file.
  QCOMPARE(qobject_cast<QPlainTextEdit*>(W(ids::kOutputPane))->toPlainText(),
           QString(kTitle) + "\n\n");
}

void WindowTest::helpTwiceLeavesOneCopyInPaneAndTwoInFile() {
  // Builds the expected pane text and, beside it, a pattern for the file. Logging adds one line
  // feed to each text, so a text that already ends in one is followed by a blank line.
  QString guide;
  QString fileGuide;
  for (std::string_view text : kl80x::kHelpTexts) {
    const QString t = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    guide += t + "\n";
    // The file has every line feed as CR LF.
    fileGuide += kPrefix + QRegularExpression::escape(QString(t).replace("\n", "\r\n")) + R"(\r\n)";
  }
  // A few texts as released, with their tabs, inner line feeds, dashes and quotes.
  QCOMPARE(kl80x::kHelpTexts.size(), std::size_t(55));
  QCOMPARE(
      kl80x::kHelpTexts[23],
      std::string_view("Battery Charging PIN Cofiguration: Configuration of GPIO pins used for "
                       "signalling type of power source detected.\nSample setting: "
                       "11100100b\n\tbit7-6=DCP(11)\n\tbit5-4=CDP(10)\n\tbit3-2=SDP(01)\n\t"
                       "bit1-0=Default(00)\nwhere upper bit is GPIO1 and lower bit is GPIO0.\n"));
  QCOMPARE(
      kl80x::kHelpTexts[36],
      std::string_view("\n----------------------------------------------------------------\n"));
  QCOMPARE(kl80x::kHelpTexts[47],
           std::string_view("\tGPIO1 0 \u2013 GPIO0 0 \u2013 190 mode \u2013 1 channel"));
  QVERIFY(
      kl80x::kHelpTexts[29].starts_with("When \u2018On Multiple of MaxPacketSize bytes\u2019 is"));
  // Exactly these (counted from 1) end without a line feed and run into the next line.
  QList<int> unterminated;
  // Stored as i + 1 because the list below counts from 1.
  for (std::size_t i = 0; i < kl80x::kHelpTexts.size(); ++i)
    if (!kl80x::kHelpTexts[i].ends_with('\n')) unterminated << int(i + 1);
  QCOMPARE(unterminated, (QList<int>{25, 26, 27, 30, 31, 32, 41, 46, 47, 48, 49, 50}));

  // Both clicks are measured from this size, so the banner and the output of earlier tests do not
  // enter the comparison.
  const qsizetype before = ReadLog().size();
  Click(1030);
  Click(1030);
  // Help clears the pane before writing, so the second click replaces the first copy, while the
  // file keeps both.
  QCOMPARE(qobject_cast<QPlainTextEdit*>(W(ids::kOutputPane))->toPlainText(), guide);

  // Cut at a byte offset and decoded afterwards: the log may hold multi-byte characters such as
  // the dashes in the guide, so an offset in characters would differ.
  const QString added = QString::fromUtf8(ReadLog().mid(before));
  // Anchored at both ends, so the two clicks may add two copies of the guide and nothing more.
  const QRegularExpression twice("\\A" + fileGuide + fileGuide + "\\z");
  QVERIFY2(twice.match(added).hasMatch(), qPrintable(added.left(400)));
}

void WindowTest::helpWithoutLoggerClearsThePaneOnly() {
  auto* pane = qobject_cast<QPlainTextEdit*>(W(ids::kOutputPane));
  pane->setPlainText("earlier output");
  const QByteArray log = ReadLog();
  kl80x::CLogger* const saved = kl80x::g_pLogger;
  // Null just for the click. No check stands between this and the restore, so no early return can
  // leave the pointer cleared.
  kl80x::g_pLogger = nullptr;
  Click(1030);
  kl80x::g_pLogger = saved;
  QCOMPARE(pane->toPlainText(), QString());
  QCOMPARE(ReadLog(), log);
}

void WindowTest::paneScrollsItselfToNewText() {
  auto* pane = qobject_cast<QPlainTextEdit*>(W(ids::kOutputPane));
  QScrollBar* bar = pane->verticalScrollBar();
  Click(1030);
  // The guide has to overflow the pane; otherwise the next check would pass as 0 equal to 0.
  QVERIFY(bar->maximum() > 0);
  QCOMPARE(bar->value(), bar->maximum());
  // The user scrolls back; the next line brings the view down to it again.
  bar->setValue(0);
  kl80x::g_pLogger->Log(0, 0, 1, "one more line");
  // No events are processed after the Log call, so the new line must reach the pane and scroll it
  // within that call.
  QCOMPARE(bar->value(), bar->maximum());
  QVERIFY(pane->toPlainText().endsWith("one more line\n"));
}

void WindowTest::randomizeFromSeedOne() {
  CSetwellDlg::Options options;
  // A fixed seed makes the first serial number predictable; a change to the generator, the
  // alphabet or the order of draws shows up in the expected string.
  options.serialSeed = 1;
  Open(options);
  Click(1033);
  QCOMPARE(qobject_cast<QLineEdit*>(W(1023))->text(), QString("0ybOAtlTPKaRIvi"));
  Click(1033);
  // The second click must continue the sequence; seeding again on each click would repeat the
  // first value.
  const QString second = qobject_cast<QLineEdit*>(W(1023))->text();
  QCOMPARE(second.size(), 15);
  QVERIFY(second != "0ybOAtlTPKaRIvi");
}

void WindowTest::randomizeAlwaysGivesFifteenAlphabetCharacters() {
  const QRegularExpression serial("\\A[0-9a-zA-Z]{15}\\z");
  auto* field = qobject_cast<QLineEdit*>(W(1023));
  // The default has 12 characters, so text left in place by a click that did nothing would fail
  // the 15-character pattern.
  QCOMPARE(field->text(), QString("000000000001"));
  QSet<QChar> seen;
  // 300 serial numbers of 15 characters make 4500 draws. With even draws over 62 characters, the
  // chance of missing one is about 1 in 10 to the power 30, so a failure here points to the
  // generator and not to bad luck.
  for (int i = 0; i < 300; ++i) {
    Click(1033);
    const QString text = field->text();
    QVERIFY2(serial.match(text).hasMatch(), qPrintable(text));
    for (QChar c : text) seen.insert(c);
  }
  // 4500 draws reach every character of the alphabet: none is unreachable.
  QCOMPARE(seen.size(), 62);
}

void WindowTest::closingReleasesTheCommandHost() {
  // The reference stays valid below because reject() hides the dialog without destroying it; dlg_
  // still owns it until cleanup().
  kl80x::CommandHost& host = dlg_->Commands();
  QVERIFY(!host.StopRequested());
  dlg_->reject();
  QVERIFY(!dlg_->isVisible());
  QVERIFY(host.StopRequested());
  // A worker's waits end at once, and its form calls change nothing and read as empty.
  host.Waits().Sleep(std::chrono::hours(1));
  // Goes through the form a worker uses, not DirectForm(), so the stop request applies to it.
  host.Form().SetText(ids::kSerialNumber, u"changed");
  QCOMPARE(qobject_cast<QLineEdit*>(W(1023))->text(), QString("000000000001"));
  QVERIFY(host.Form().Text(ids::kSerialNumber).empty());
  // -1 means no selection, although the list itself still has one; after the stop the form no
  // longer reports the real state.
  QCOMPARE(host.Form().Position(ids::kFifoMode), -1);
}

// Supplies main(), which creates the QApplication and runs the class. The class is declared in
// this source file, so its generated moc code has to be included here, after the declaration.
QTEST_MAIN(WindowTest)
#include "gui_window_test.moc"
