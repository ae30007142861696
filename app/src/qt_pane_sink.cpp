// SPDX-License-Identifier: MIT
#include "kl80x/app/qt_pane_sink.h"

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>

#include "kl80x/app/thread_waker.h"

namespace kl80x {

QtPaneSink::~QtPaneSink() {
  Detach();
}

// Detaches first, so that steps queued for an earlier pane are dropped before pane_ changes and
// cannot write into the new one. A null pane leaves the sink detached.
void QtPaneSink::Attach(QPlainTextEdit* pane) {
  Detach();
  pane_ = pane;
  if (pane != nullptr) queue_.Open(MakeThreadWaker([this] { queue_.RunPending(); }));
}

void QtPaneSink::Detach(const QPlainTextEdit* onlyPane) {
  // A window that closes late must not cut off a pane attached after its own.
  if (onlyPane != nullptr && pane_.data() != onlyPane) return;
  queue_.Close();
  pane_ = nullptr;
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

// Only ReplaceSelection carries text; the other steps travel with an empty string. The text is
// decoded on the calling thread, before the hand-over, so the view need not outlive this call.
bool QtPaneSink::Run(Step step, std::string_view text, std::chrono::milliseconds bound) {
  QString copy;
  if (step == Step::ReplaceSelection) {
    copy = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    // "a\r\nb" becomes "a\nb"; a lone carriage return stays.
    copy.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  }
  // The step owns its copy of the line: one that runs late still shows only its own line.
  return queue_.Run([this, step, copy = std::move(copy)] { Apply(step, copy); }, bound);
}

void QtPaneSink::Apply(Step step, const QString& text) {
  QPlainTextEdit* pane = pane_.data();
  if (pane == nullptr) return;
  switch (step) {
    case Step::MoveCaretToEnd:
      // Moves the anchor along with the caret, which drops any selection the user made; otherwise
      // the next step would overwrite the selected text.
      pane->moveCursor(QTextCursor::End);
      break;
    case Step::ReplaceSelection:
      pane->insertPlainText(text);  // replaces the selection, which step one made the caret
      pane->ensureCursorVisible();
      break;
    case Step::ScrollOneLine:
      // The scroll bar stops at its maximum, so this does nothing once the pane is at the bottom.
      pane->verticalScrollBar()->triggerAction(QAbstractSlider::SliderSingleStepAdd);
      break;
  }
}

}  // namespace kl80x
