// SPDX-License-Identifier: MIT
// The process-wide logger: one line per call to the log file, standard output and the output
// pane, serialised by one lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "kl80x/log/format.h"

namespace kl80x {

// The output pane as the logger sees it. Each step must be carried out on the pane's own thread
// within `bound`; a step that runs late may still be carried out later, but then only with the
// text it was given. Returns whether the step was carried out in time.
//
// The logger calls the steps with its lock held, so a sink must never wait for the logger.
// `text` lives only until ReplaceSelection returns (it points into the logger's buffer): a sink
// that may carry the step out later must copy it first.
class PaneSink {
 public:
  virtual ~PaneSink() = default;
  // Puts the caret after the last character.
  virtual bool MoveCaretToEnd(std::chrono::milliseconds bound) = 0;
  // Replaces the selection (the caret) with `text`; not undoable.
  virtual bool ReplaceSelection(std::string_view text, std::chrono::milliseconds bound) = 0;
  // Scrolls the view down by one line.
  virtual bool ScrollOneLine(std::chrono::milliseconds bound) = 0;
};

struct LocalTime {
  int year = 0;
  int month = 0;  // 1-12
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};

// What the logger takes from its surroundings; tests replace any of it.
struct LoggerEnvironment {
  std::function<LocalTime()> now;           // local time with milliseconds
  std::function<std::uint32_t()> threadId;  // the kernel's id of the calling thread
  std::function<void(std::string_view)> writeStdout;
  // Relative: the current directory. Empty: no file.
  std::string fileName = "KL80XChipConfigurationProg.log";

  static LoggerEnvironment System();
};

LocalTime SystemLocalTime();
std::uint32_t SystemThreadId();

class CLogger {
 public:
  static constexpr std::size_t kMessageUnits = 1024;  // UTF-16 units, CR LF and NUL included
  static constexpr std::size_t kMaxMessageUnits = 1021;
  static constexpr std::uint64_t kRotateSize = 0xA00000;
  static constexpr std::size_t kFileNameUnits = 260;  // a rotated name's bound, NUL included
  static constexpr std::chrono::milliseconds kPaneStepBound{100};

  // `pane` may be null: the logger then ignores toPane. The pane must outlive the logger.
  explicit CLogger(PaneSink* pane, LoggerEnvironment env = LoggerEnvironment::System());
  ~CLogger();  // closes the file; only tests end a logger, the program keeps its one for good
  CLogger(const CLogger&) = delete;
  CLogger& operator=(const CLogger&) = delete;

  template <class... Args>
  void Log(int noPrefix, int toStdout, int toPane, FormatFor<Args...> fmt, const Args&... args) {
    const FormatArg list[sizeof...(Args) + 1] = {MakeFormatArg(args)..., FormatArg{}};
    LogFormatted(noPrefix, toStdout, toPane, fmt.get(), list, sizeof...(Args));
  }

  bool HasFile() const;
  const std::string& FileName() const { return m_fileName; }

 private:
  void LogFormatted(int noPrefix, int toStdout, int toPane, std::string_view fmt,
                    const FormatArg* args, std::size_t count);
  void OpenFile();
  void InternalHandleMaxFileSizeReached();

  std::mutex m_lock;
  // The formatted message as UTF-8, bounded to kMaxMessageUnits UTF-16 units, then CR LF and
  // NUL. A unit never takes more than three bytes (a pair of units takes four).
  char m_message[kMessageUnits * 3 + 4] = {};
  std::size_t m_messageBytes = 0;
  PaneSink* m_hPane = nullptr;
  std::uint32_t m_paneAttached = 0;
  std::FILE* m_file = nullptr;
  std::string m_fileName;
  LoggerEnvironment m_env;
};

// The one logger of the process; null until the window creates it, never replaced.
extern CLogger* g_pLogger;

// The two styles the system logs in. Each skips the call when there is no logger.
// Diagnostic: standard output and the file, without the prefix.
template <class... Args>
void LogDiagnostic(FormatFor<Args...> fmt, const Args&... args) {
  if (g_pLogger != nullptr) g_pLogger->Log<Args...>(1, 1, 0, fmt, args...);
}
// User-facing: the output pane and the file, behind the time and thread prefix.
template <class... Args>
void LogUserFacing(FormatFor<Args...> fmt, const Args&... args) {
  if (g_pLogger != nullptr) g_pLogger->Log<Args...>(0, 0, 1, fmt, args...);
}

}  // namespace kl80x
