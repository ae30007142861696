// SPDX-License-Identifier: MIT
// CSetwellDlg, the main window: builds the controls from the layout table, wires the rules and
// commands to them, and shuts the commands down when it closes.
#include "kl80x/app/setwell_dlg.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QScreen>

#include <utility>
#include <vector>

#include "kl80x/app/control_ids.h"
#include "kl80x/app/control_rules.h"
#include "kl80x/app/dialog_layout.h"
#include "kl80x/app/placement.h"
#include "kl80x/app/platform_window_watch.h"
#include "kl80x/app/qt_pane_sink.h"
#include "kl80x/app/thread_waker.h"
#include "kl80x/log/logger.h"

namespace kl80x {
namespace {

// A radio button that leaves the tab stops of its pair as the window set them. Qt moves the tab
// stop of an exclusive group to whichever button takes the focus, so that Tab would visit one
// button of the session-close pair only, and a power-source button clicked with the mouse would
// join the tab cycle.
class DialogRadioButton final : public QRadioButton {
 public:
  using QRadioButton::QRadioButton;

 protected:
  void focusInEvent(QFocusEvent* event) override {
    std::vector<std::pair<QAbstractButton*, Qt::FocusPolicy>> designed;
    if (QButtonGroup* pair = group())
      for (QAbstractButton* b : pair->buttons()) designed.emplace_back(b, b->focusPolicy());
    QRadioButton::focusInEvent(event);
    for (const auto& [button, policy] : designed) button->setFocusPolicy(policy);
  }
};

QWidget* MakeControl(const ControlEntry& entry, QWidget* parent) {
  const QString caption = QString::fromUtf8(entry.caption);
  switch (entry.kind) {
    case ControlKind::GroupBox:
      return new QGroupBox(caption, parent);
    case ControlKind::Label: {
      auto* label = new QLabel(caption, parent);
      label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
      return label;
    }
    case ControlKind::TextField:
      return new QLineEdit(parent);
    case ControlKind::DigitsField: {
      auto* edit = new QLineEdit(parent);
      edit->setValidator(
          new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edit));
      return edit;
    }
    case ControlKind::PushButton: {
      auto* button = new QPushButton(caption, parent);
      button->setAutoDefault(false);
      button->setDefault(false);
      return button;
    }
    case ControlKind::RadioButton: {
      auto* button = new DialogRadioButton(caption, parent);
      button->setAutoExclusive(false);  // the pairs are button groups of their own
      return button;
    }
    case ControlKind::CheckBox:
      return new QCheckBox(caption, parent);
    case ControlKind::DropDownList: {
      auto* list = new QComboBox(parent);
      list->setEditable(false);
      list->setInsertPolicy(QComboBox::NoInsert);
      return list;
    }
    case ControlKind::OutputPane: {
      auto* pane = new QPlainTextEdit(parent);
      pane->setReadOnly(false);
      pane->setUndoRedoEnabled(false);
      pane->setTabChangesFocus(true);
      pane->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
      pane->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
      pane->setLineWrapMode(QPlainTextEdit::WidgetWidth);
      return pane;
    }
  }
  return nullptr;
}

}  // namespace

QtPaneSink& WindowPaneSink() {
  // Never destroyed: the logger that writes through it lives until the process ends.
  static QtPaneSink* const sink = new QtPaneSink;
  return *sink;
}

CSetwellDlg::CSetwellDlg() : CSetwellDlg(Options{}) {}

CSetwellDlg::CSetwellDlg(const Options& options)
    : QDialog(nullptr),
      m_form(this),
      m_onClosed(options.onClosed),
      m_commands(m_form, options.serialSeed) {
  setWindowTitle(QString::fromUtf8(kWindowTitle));
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  setSizeGripEnabled(false);
  setFont(DialogFont());
  CreateControls();
  ConnectHandlers();
  m_commands.Open(MakeThreadWaker([this] { m_commands.RunPending(); }));
  InitDialog(options.createLogger);
  // A window destroyed by another client ends the program as Escape does.
  m_windowWatch = std::make_unique<PlatformWindowWatch>(this, [this] { reject(); });
}

CSetwellDlg::~CSetwellDlg() {
  StopCommands();
  // The call in flight completes; the process ends as soon as it returns.
  m_commands.Wait();
}

QWidget* CSetwellDlg::Control(int id) {
  return m_form.Control(id);
}

void CSetwellDlg::CreateControls() {
  const DialogBaseUnits base = BaseUnitsFor(font());
  const QRect client = DialogUnitsToPixels(base, 0, 0, kDialogWidthUnits, kDialogHeightUnits);
  setFixedSize(client.size());

  m_style = new DialogStyle;
  m_style->setParent(this);
  for (const ControlEntry& entry : DialogControls()) {
    QWidget* w = MakeControl(entry, this);
    w->setStyle(m_style);
    if (entry.id != 0) w->setObjectName(QString::number(entry.id));
    QRect place = DialogUnitsToPixels(base, entry.x, entry.y, entry.width, entry.height);
    // A list's height in the table includes its drop-down part; closed it is as tall as a text
    // field.
    if (entry.kind == ControlKind::DropDownList)
      place.setHeight(DialogUnitsToPixels(base, entry.x, entry.y, entry.width, 14).height());
    w->setGeometry(place);
    if (entry.kind == ControlKind::GroupBox || entry.kind == ControlKind::Label)
      w->setFocusPolicy(Qt::NoFocus);
  }

  m_pane = qobject_cast<QPlainTextEdit*>(Control(ids::kOutputPane));

  m_powerSource = new QButtonGroup(this);
  m_sessionClose = new QButtonGroup(this);
  for (auto [group, id] :
       {std::pair{m_powerSource, ids::kBusPowered}, std::pair{m_powerSource, ids::kSelfPowered},
        std::pair{m_sessionClose, ids::kOnMaxPacketSize},
        std::pair{m_sessionClose, ids::kOnBusWidth}}) {
    group->addButton(qobject_cast<QAbstractButton*>(Control(id)));
  }
  m_powerSource->setExclusive(true);
  m_sessionClose->setExclusive(true);
  // No tab stop on the power-source pair; a click still focuses them.
  for (int id : {ids::kBusPowered, ids::kSelfPowered}) Control(id)->setFocusPolicy(Qt::ClickFocus);

  QWidget* previous = nullptr;
  for (int id : DialogTabOrder()) {
    QWidget* w = Control(id);
    if (previous != nullptr) QWidget::setTabOrder(previous, w);
    previous = w;
  }
}

void CSetwellDlg::ConnectHandlers() {
  const auto onClick = [this](int id, void (WindowCommands::*handler)()) {
    connect(qobject_cast<QAbstractButton*>(Control(id)), &QAbstractButton::clicked, this,
            [this, handler] { (m_commands.*handler)(); });
  };
  for (const ControlHandler& h : kClickHandlers) onClick(h.id, h.handler);
  // Only the user's change of selection runs a rule. A list reports every choice as activated(),
  // also the choice of the item already shown; a change comes first as currentIndexChanged(),
  // which the form's own selections never emit.
  const auto onChange = [this](int id, bool* changed, void (WindowCommands::*handler)()) {
    auto* list = qobject_cast<QComboBox*>(Control(id));
    connect(list, &QComboBox::currentIndexChanged, this, [changed] { *changed = true; });
    connect(list, &QComboBox::activated, this, [this, changed, handler] {
      if (std::exchange(*changed, false)) (m_commands.*handler)();
    });
  };
  for (std::size_t i = 0; i < kSelectionHandlers.size(); ++i)
    onChange(kSelectionHandlers[i].id, &m_selectionChanged[i], kSelectionHandlers[i].handler);
}

void CSetwellDlg::InitDialog(bool createLogger) {
  if (m_pane != nullptr) WindowPaneSink().Attach(m_pane);
  if (g_pLogger == nullptr && createLogger)
    g_pLogger = new CLogger(m_pane != nullptr ? &WindowPaneSink() : nullptr);

  LogWindowOpened();

  LoadDefaultsToUI(m_form);

  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    const WindowPlace place =
        PlaceWindow({area.x(), area.y(), area.width(), area.height()}, width(), height());
    move(place.x, place.y);
  }
  Control(DialogTabOrder().front())->setFocus(Qt::OtherFocusReason);
}

void CSetwellDlg::done(int result) {
  StopCommands();
  QDialog::done(result);  // hidden at once; the destructor waits for the worker
  if (m_onClosed) std::exchange(m_onClosed, nullptr)();
}

void CSetwellDlg::keyPressEvent(QKeyEvent* event) {
  const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  const Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
  if (enter && mods == Qt::NoModifier) {
    // A focused push button takes Enter as a click; anywhere else Enter ends the window, as
    // the dialog's OK would.
    if (auto* button = qobject_cast<QPushButton*>(focusWidget())) {
      if (button->isEnabled()) button->click();
      return;
    }
    accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

void CSetwellDlg::StopCommands() {
  if (!m_commands.Stop()) return;
  if (m_pane != nullptr) WindowPaneSink().Detach(m_pane);
}

}  // namespace kl80x
