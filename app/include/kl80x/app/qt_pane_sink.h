// SPDX-License-Identifier: MIT
// The output pane as the logger's sink. A line from the pane's own thread is applied at once; a
// line from any other thread is copied and handed to the pane's thread step by step, and the
// caller waits a bounded time for each step.
#pragma once

#include <QPointer>
#include <QString>

#include <chrono>
#include <cstdint>
#include <string_view>

#include "kl80x/app/window_thread_queue.h"
#include "kl80x/log/logger.h"

class QPlainTextEdit;

namespace kl80x {

class QtPaneSink final : public PaneSink {
 public:
  QtPaneSink() = default;
  ~QtPaneSink() override;
  QtPaneSink(const QtPaneSink&) = delete;
  QtPaneSink& operator=(const QtPaneSink&) = delete;

  // Both on the pane's thread. Detach drops every step not yet carried out and makes later steps
  // fail at once, so nothing reaches a pane that is gone; given a pane, it detaches only that one.
  void Attach(QPlainTextEdit* pane);
  void Detach(const QPlainTextEdit* onlyPane = nullptr);

  bool MoveCaretToEnd(std::chrono::milliseconds bound) override;
  bool ReplaceSelection(std::string_view text, std::chrono::milliseconds bound) override;
  bool ScrollOneLine(std::chrono::milliseconds bound) override;

 private:
  enum class Step : std::uint8_t { MoveCaretToEnd, ReplaceSelection, ScrollOneLine };

  bool Run(Step step, std::string_view text, std::chrono::milliseconds bound);
  void Apply(Step step, const QString& text);  // on the pane's thread

  WindowThreadQueue queue_;
  QPointer<QPlainTextEdit> pane_;  // used on the pane's thread only
};

}  // namespace kl80x
