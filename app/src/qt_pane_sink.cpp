#include "kl80x/app/qt_pane_sink.h"

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>

namespace kl80x {

QtPaneSink::~QtPaneSink() {
  Detach();
}

void QtPaneSink::Attach(QPlainTextEdit* pane) {
  Detach();
  std::lock_guard<std::mutex> hold(mutex_);
  pane_ = pane;
  attached_ = pane != nullptr;
  paneThread_ = std::this_thread::get_id();
  if (pane != nullptr) waker_ = std::make_unique<ThreadWaker>([this] { Drain(); });
}

void QtPaneSink::Detach(const QPlainTextEdit* onlyPane) {
  std::unique_ptr<ThreadWaker> waker;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (onlyPane != nullptr && pane_.data() != onlyPane) return;
    pending_.clear();
    doneTicket_ = nextTicket_ - 1;
    ++generation_;
    attached_ = false;
    pane_ = nullptr;
    waker = std::move(waker_);
  }
  carriedOut_.notify_all();
}

bool QtPaneSink::MoveCaretToEnd(std::chrono::milliseconds bound) {
  return Run(Step::MoveCaretToEnd, {}, bound);
}

bool QtPaneSink::ReplaceSelection(std::string_view text, std::chrono::milliseconds bound) {
  return Run(Step::ReplaceSelection, text, bound);
}

bool QtPaneSink::ScrollOneLine(std::chrono::milliseconds bound) {
  return Run(Step::ScrollOneLine, {}, bound);
}

bool QtPaneSink::Run(Step step, std::string_view text, std::chrono::milliseconds bound) {
  QString copy;
  if (step == Step::ReplaceSelection) {
    copy = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    copy.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  }

  std::unique_lock<std::mutex> lock(mutex_);
  if (!attached_ || !waker_->Valid()) return false;
  if (std::this_thread::get_id() == paneThread_) {
    lock.unlock();
    Drain();  // steps handed over earlier come first, so the pane keeps the lines' order
    Apply(step, copy);
    return true;
  }

  const std::uint64_t ticket = nextTicket_++;
  const std::uint64_t generation = generation_;
  pending_.push_back(Pending{step, std::move(copy), ticket});
  waker_->Wake();  // under the lock, so Detach cannot close the waker in between
  carriedOut_.wait_for(lock, bound,
                       [&] { return doneTicket_ >= ticket || generation_ != generation; });
  // A step that timed out stays queued and is carried out later, still with its own text.
  return generation_ == generation && doneTicket_ >= ticket;
}

void QtPaneSink::Drain() {
  for (;;) {
    Pending next;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (pending_.empty()) return;
      next = std::move(pending_.front());
      pending_.pop_front();
    }
    Apply(next.step, next.text);
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (next.ticket > doneTicket_) doneTicket_ = next.ticket;
    }
    carriedOut_.notify_all();
  }
}

void QtPaneSink::Apply(Step step, const QString& text) {
  QPlainTextEdit* pane = pane_.data();
  if (pane == nullptr) return;
  switch (step) {
    case Step::MoveCaretToEnd:
      pane->moveCursor(QTextCursor::End);
      break;
    case Step::ReplaceSelection:
      pane->insertPlainText(text);  // replaces the selection, which step one made the caret
      pane->ensureCursorVisible();
      break;
    case Step::ScrollOneLine:
      pane->verticalScrollBar()->triggerAction(QAbstractSlider::SliderSingleStepAdd);
      break;
  }
}

}  // namespace kl80x
