// SPDX-License-Identifier: MIT
#include "kl80x/app/qt_form.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSignalBlocker>
#include <QString>
#include <QStringView>
#include <QWidget>

#include <string>

namespace kl80x {
namespace {

// toString() makes a deep copy, so the result does not depend on the caller's buffer.
QString ToQString(std::u16string_view text) {
  return QStringView(text.data(), static_cast<qsizetype>(text.size())).toString();
}

std::u16string FromQString(const QString& text) {
  return text.toStdU16String();
}

}  // namespace

// Finds a widget by its object name, the identifier in decimal, and remembers it. The slot is a
// QPointer that turns null when its widget is destroyed, so a stale entry is searched for again
// instead of being returned; a failed search is likewise repeated on the next call.
QWidget* WidgetForm::Control(int id) {
  QPointer<QWidget>& slot = found_[id];
  if (slot.isNull() && !root_.isNull()) slot = root_->findChild<QWidget*>(QString::number(id));
  return slot.data();
}

// Tries one widget class after another. A missing control and a list with nothing selected both
// give empty text, so the caller cannot tell them apart.
std::u16string WidgetForm::Text(int id) {
  QWidget* w = Control(id);
  if (auto* edit = qobject_cast<QLineEdit*>(w)) return FromQString(edit->text());
  if (auto* pane = qobject_cast<QPlainTextEdit*>(w)) return FromQString(pane->toPlainText());
  if (auto* list = qobject_cast<QComboBox*>(w)) return FromQString(list->currentText());
  if (auto* button = qobject_cast<QAbstractButton*>(w)) return FromQString(button->text());
  if (auto* label = qobject_cast<QLabel*>(w)) return FromQString(label->text());
  if (auto* group = qobject_cast<QGroupBox*>(w)) return FromQString(group->title());
  return {};
}

// Drop-down lists are not handled here: their choice is set through Select(), and a call for one
// changes nothing.
void WidgetForm::SetText(int id, std::u16string_view text) {
  QWidget* w = Control(id);
  const QString value = ToQString(text);
  if (auto* edit = qobject_cast<QLineEdit*>(w)) {
    // setText() does not consult the field's validator, so the digits-only field takes whatever
    // the program passes.
    edit->setText(value);
  } else if (auto* pane = qobject_cast<QPlainTextEdit*>(w)) {
    pane->setPlainText(value);
  } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
    button->setText(value);
  } else if (auto* label = qobject_cast<QLabel*>(w)) {
    label->setText(value);
  } else if (auto* group = qobject_cast<QGroupBox*>(w)) {
    group->setTitle(value);
  }
}

// Gives -1 both for a list without a selection and for a control that is no list.
int WidgetForm::Position(int id) {
  auto* list = qobject_cast<QComboBox*>(Control(id));
  return list != nullptr ? list->currentIndex() : -1;
}

void WidgetForm::Select(int id, int position) {
  auto* list = qobject_cast<QComboBox*>(Control(id));
  if (list == nullptr) return;
  // A selection made by program is silent, so that the window sees every change of selection
  // it is told about as the user's own.
  const QSignalBlocker silent(list);
  // An out-of-range position clears the selection: in a list of three items 0 to 2 select, while 3
  // or -1 leaves none.
  list->setCurrentIndex(position >= 0 && position < list->count() ? position : -1);
}

bool WidgetForm::Checked(int id) {
  QWidget* w = Control(id);
  // Must come before the general button case: isChecked() is also true for a partially checked
  // box, which counts as unchecked here.
  if (auto* box = qobject_cast<QCheckBox*>(w)) return box->checkState() == Qt::Checked;
  if (auto* button = qobject_cast<QAbstractButton*>(w)) return button->isChecked();
  return false;
}

// setChecked() does not emit clicked(), so setting a button from the program runs none of the
// dialog's click handlers.
void WidgetForm::SetChecked(int id, bool checked) {
  auto* button = qobject_cast<QAbstractButton*>(Control(id));
  if (button == nullptr) return;
  QButtonGroup* group = button->group();
  if (!checked && group != nullptr && group->exclusive() && button->isChecked()) {
    // An exclusive group keeps one button checked; clearing both is a valid state of the form.
    group->setExclusive(false);
    // Qt ignores this call on the checked button of an exclusive group, hence the lift just
    // before; exclusivity must return afterwards so that the user's next click again leaves one
    // button checked.
    button->setChecked(false);
    group->setExclusive(true);
    return;
  }
  button->setChecked(checked);
}

bool WidgetForm::Enabled(int id) {
  QWidget* w = Control(id);
  return w != nullptr && w->isEnabled();
}

void WidgetForm::Enable(int id, bool enabled) {
  if (QWidget* w = Control(id)) w->setEnabled(enabled);
}

// Asks whether the control itself was hidden. isVisible() would also be false for each control
// while the window is not on screen.
bool WidgetForm::Visible(int id) {
  QWidget* w = Control(id);
  return w != nullptr && !w->isHidden();
}

void WidgetForm::Show(int id, bool visible) {
  if (QWidget* w = Control(id)) w->setVisible(visible);
}

void WidgetForm::AddItem(int id, std::u16string_view text) {
  if (auto* list = qobject_cast<QComboBox*>(Control(id))) {
    // Without the blocker, filling a list would mark it as changed in the dialog, and the user's
    // next choice would run its rule even for the item already shown.
    const QSignalBlocker silent(list);  // the first item selects itself
    list->addItem(ToQString(text));
  }
}

}  // namespace kl80x
