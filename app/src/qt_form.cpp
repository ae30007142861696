#include "kl80x/app/qt_form.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QString>
#include <QStringView>
#include <QWidget>

namespace kl80x {
namespace {

QString ToQString(std::u16string_view text) {
  return QStringView(text.data(), static_cast<qsizetype>(text.size())).toString();
}

std::u16string FromQString(const QString& text) {
  return text.toStdU16String();
}

}  // namespace

QWidget* WidgetForm::Control(int id) {
  QPointer<QWidget>& slot = found_[id];
  if (slot.isNull() && !root_.isNull()) slot = root_->findChild<QWidget*>(QString::number(id));
  return slot.data();
}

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

void WidgetForm::SetText(int id, std::u16string_view text) {
  QWidget* w = Control(id);
  const QString value = ToQString(text);
  if (auto* edit = qobject_cast<QLineEdit*>(w)) {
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

int WidgetForm::Position(int id) {
  auto* list = qobject_cast<QComboBox*>(Control(id));
  return list != nullptr ? list->currentIndex() : -1;
}

void WidgetForm::Select(int id, int position) {
  auto* list = qobject_cast<QComboBox*>(Control(id));
  if (list == nullptr) return;
  list->setCurrentIndex(position >= 0 && position < list->count() ? position : -1);
}

bool WidgetForm::Checked(int id) {
  QWidget* w = Control(id);
  if (auto* box = qobject_cast<QCheckBox*>(w)) return box->checkState() == Qt::Checked;
  if (auto* button = qobject_cast<QAbstractButton*>(w)) return button->isChecked();
  return false;
}

void WidgetForm::SetChecked(int id, bool checked) {
  auto* button = qobject_cast<QAbstractButton*>(Control(id));
  if (button == nullptr) return;
  QButtonGroup* group = button->group();
  if (!checked && group != nullptr && group->exclusive() && button->isChecked()) {
    // An exclusive group keeps one button checked; clearing both is a valid state of the form.
    group->setExclusive(false);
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

bool WidgetForm::Visible(int id) {
  QWidget* w = Control(id);
  return w != nullptr && !w->isHidden();
}

void WidgetForm::Show(int id, bool visible) {
  if (QWidget* w = Control(id)) w->setVisible(visible);
}

void WidgetForm::AddItem(int id, std::u16string_view text) {
  if (auto* list = qobject_cast<QComboBox*>(Control(id))) list->addItem(ToQString(text));
}

MarshalledForm::MarshalledForm(FormAccess& direct)
    : direct_(direct),
      windowThread_(std::this_thread::get_id()),
      waker_(std::make_unique<ThreadWaker>([this] { RunHandedOver(); })) {}

MarshalledForm::~MarshalledForm() {
  Release();
  waker_.reset();
}

void MarshalledForm::Release() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    released_ = true;
    handedOver_.clear();
  }
  applied_.notify_all();
}

template <class R, class F>
R MarshalledForm::Call(F call, R fallback) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (released_) return fallback;
  if (std::this_thread::get_id() == windowThread_) {
    lock.unlock();
    return call(direct_);
  }
  if (!waker_->Valid()) return fallback;

  // The task refers to this frame: it runs only while the caller still waits for it, since
  // Release drops every task not yet run and both run on the window's thread.
  bool done = false;
  R result = fallback;
  handedOver_.emplace_back([&] {
    R value = call(direct_);
    std::lock_guard<std::mutex> hold(mutex_);
    result = std::move(value);
    done = true;
  });
  waker_->Wake();
  applied_.wait(lock, [&] { return done || released_; });
  return done ? std::move(result) : fallback;
}

void MarshalledForm::RunHandedOver() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (released_ || handedOver_.empty()) return;
      task = std::move(handedOver_.front());
      handedOver_.pop_front();
    }
    task();
    applied_.notify_all();
  }
}

std::u16string MarshalledForm::Text(int id) {
  return Call([id](FormAccess& f) { return f.Text(id); }, std::u16string());
}
void MarshalledForm::SetText(int id, std::u16string_view text) {
  Call(
      [id, text](FormAccess& f) {
        f.SetText(id, text);
        return true;
      },
      false);
}
int MarshalledForm::Position(int id) {
  return Call([id](FormAccess& f) { return f.Position(id); }, -1);
}
void MarshalledForm::Select(int id, int position) {
  Call(
      [id, position](FormAccess& f) {
        f.Select(id, position);
        return true;
      },
      false);
}
bool MarshalledForm::Checked(int id) {
  return Call([id](FormAccess& f) { return f.Checked(id); }, false);
}
void MarshalledForm::SetChecked(int id, bool checked) {
  Call(
      [id, checked](FormAccess& f) {
        f.SetChecked(id, checked);
        return true;
      },
      false);
}
bool MarshalledForm::Enabled(int id) {
  return Call([id](FormAccess& f) { return f.Enabled(id); }, false);
}
void MarshalledForm::Enable(int id, bool enabled) {
  Call(
      [id, enabled](FormAccess& f) {
        f.Enable(id, enabled);
        return true;
      },
      false);
}
bool MarshalledForm::Visible(int id) {
  return Call([id](FormAccess& f) { return f.Visible(id); }, false);
}
void MarshalledForm::Show(int id, bool visible) {
  Call(
      [id, visible](FormAccess& f) {
        f.Show(id, visible);
        return true;
      },
      false);
}
void MarshalledForm::AddItem(int id, std::u16string_view text) {
  Call(
      [id, text](FormAccess& f) {
        f.AddItem(id, text);
        return true;
      },
      false);
}

}  // namespace kl80x
