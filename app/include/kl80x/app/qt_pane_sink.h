// The output pane as the logger's sink. A line from the pane's own thread is applied at once; a
// line from any other thread is copied and handed to the pane's thread step by step, and the
// caller waits a bounded time for each step.
#pragma once

#include <QPointer>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "kl80x/app/thread_waker.h"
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
  struct Pending {
    Step step = Step::MoveCaretToEnd;
    QString text;  // the line's own copy: a late step still shows only its own line
    std::uint64_t ticket = 0;
  };

  bool Run(Step step, std::string_view text, std::chrono::milliseconds bound);
  void Drain();  // on the pane's thread: carries out the handed-over steps in order
  void Apply(Step step, const QString& text);

  std::mutex mutex_;
  std::condition_variable carriedOut_;
  std::deque<Pending> pending_;
  std::uint64_t nextTicket_ = 1;
  std::uint64_t doneTicket_ = 0;  // every step up to this ticket has been carried out or dropped
  std::uint64_t generation_ = 0;  // bumped by Detach: waits of an earlier attachment fail
  bool attached_ = false;
  std::thread::id paneThread_;          // compared by id: a worker never has to ask Qt who it is
  std::unique_ptr<ThreadWaker> waker_;  // wakes the pane's thread for the handed-over steps
  QPointer<QPlainTextEdit> pane_;       // used on the pane's thread only
};

}  // namespace kl80x
