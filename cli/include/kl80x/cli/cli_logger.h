// The command line's logger: the process-wide logger, with the session's diagnostic and
// user-facing lines sent to standard error only when asked (-v), and to a log file only when one
// is named (--log). A thread can capture what it logs for a while, which is how the labelled
// report and the window's validation messages are taken as text.
#pragma once

#include <string>

#include "kl80x/config/chip_configuration.h"

namespace kl80x::cli {

// Creates the logger on the first call and makes it g_pLogger; later calls change only
// `verbose` (the file is fixed by the first call). An empty `logFile` writes no file.
void InstallCliLogger(bool verbose, const std::string& logFile);
// Installs a quiet logger without a file when none is installed yet.
void EnsureCliLogger();

// While it lives, every line the calling thread logs is appended to `into` (line ends as LF)
// instead of going anywhere else but the log file.
class LogCaptureScope {
 public:
  explicit LogCaptureScope(std::string& into);
  ~LogCaptureScope();
  LogCaptureScope(const LogCaptureScope&) = delete;
  LogCaptureScope& operator=(const LogCaptureScope&) = delete;

 private:
  std::string* previous_;
};

// The labelled report that the window logs for a record, as text (LF line ends). `showStatus`
// adds the chip status section and its summary.
std::string ReportText(const ChipConfiguration& record, bool showStatus);

}  // namespace kl80x::cli
