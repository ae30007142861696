// SPDX-License-Identifier: MIT
// Loggers for tests: a pane that records what the logger hands it, and a whole logger with a
// fixed clock whose three places (file, standard output, pane) can be compared line for line.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kl80x/log/logger.h"
#include "kl80x/test/temp_dir.h"

namespace kl80x::test {

// The prefix that LogCapture's fixed clock and thread id give a user-facing file line.
inline constexpr std::string_view kFixedPrefix = "[2024-03-05 09:04:07:042][004512] ";
// LogCapture's fixed clock.
inline constexpr LocalTime kFixedTime{2024, 3, 5, 9, 4, 7, 42};

// A message (already ending in CR LF) as the log file holds it: every line feed as CR LF.
std::string AsInFile(std::string_view message);

// Splits logged text into its messages, without their CR LF; a tail without one is marked.
std::vector<std::string> SplitLines(const std::string& text);

// Records every step the logger takes on the pane, with its bound; caret steps can be made to
// time out. Safe to use from several threads.
class RecordingPane final : public PaneSink {
 public:
  bool MoveCaretToEnd(std::chrono::milliseconds bound) override;
  bool ReplaceSelection(std::string_view text, std::chrono::milliseconds bound) override;
  bool ScrollOneLine(std::chrono::milliseconds bound) override;

  // The next `count` caret steps report a time-out.
  void FailNextCarets(int count);
  // Forgets everything recorded so far.
  void Clear();

  // "caret", "replace" and "scroll", in order.
  std::vector<std::string> Steps() const;
  std::vector<std::chrono::milliseconds> Bounds() const;
  // Each text put into the pane, as given (with its CR LF).
  std::vector<std::string> Replaced() const;
  // Everything put into the pane, joined, and split into messages.
  std::string Text() const;
  std::vector<std::string> Lines() const { return SplitLines(Text()); }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> steps_;
  std::vector<std::chrono::milliseconds> bounds_;
  std::vector<std::string> replaced_;
  int caretTimeouts_ = 0;
};

// A logger with its file in a fresh temporary folder, the fixed clock and thread id 4512, and
// standard output and the pane recorded. It is g_pLogger for the life of the object.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string FileText() const;
  std::string StdoutText() const;
  std::string PaneText() const { return pane_.Text(); }
  std::vector<std::string> StdoutLines() const { return SplitLines(StdoutText()); }
  std::vector<std::string> PaneLines() const { return pane_.Lines(); }

  bool HasFile() const { return logger_->HasFile(); }
  std::filesystem::path Dir() const { return dir_.Path(); }

 private:
  TempDir dir_;
  mutable std::mutex stdoutMutex_;
  std::string stdout_;
  RecordingPane pane_;
  std::unique_ptr<CLogger> logger_;
};

}  // namespace kl80x::test
