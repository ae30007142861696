// A logger for tests: its file in a fresh temporary folder, a fixed clock (2024-03-05
// 09:04:07.042) and thread id (4512), and standard output and the pane recorded. It is installed
// as g_pLogger for the life of the object, so that the exact lines of each place can be compared.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kl80x/log/logger.h"

namespace kl80x::testing_support {

// The prefix that the fixed clock and thread id give a user-facing file line.
inline constexpr std::string_view kFixedPrefix = "[2024-03-05 09:04:07:042][004512] ";

// A message (already ending in CR LF) as the log file holds it: every line feed as CR LF.
inline std::string AsInFile(std::string_view message) {
  std::string out;
  for (std::size_t i = 0; i < message.size(); ++i) {
    if (message[i] == '\n' && (i == 0 || message[i - 1] != '\r')) out += '\r';
    out += message[i];
  }
  return out;
}

// Splits logged text into its messages; every message ends in CR LF.
inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start != text.size()) lines.push_back(text.substr(start) + "<no CR LF>");
  return lines;
}

// Keeps what the logger hands to the pane; safe to use from several threads.
class RecordingPane final : public PaneSink {
 public:
  bool MoveCaretToEnd(std::chrono::milliseconds) override { return true; }
  bool ReplaceSelection(std::string_view text, std::chrono::milliseconds) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    text_.append(text);
    return true;
  }
  bool ScrollOneLine(std::chrono::milliseconds) override { return true; }

  std::string Text() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }
  std::vector<std::string> Lines() const { return SplitLines(Text()); }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

class LogCapture {
 public:
  LogCapture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kl80x-log-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data()) != nullptr ? std::filesystem::path(pattern)
                                                : std::filesystem::temp_directory_path();
    LoggerEnvironment env;
    env.now = [] { return LocalTime{2024, 3, 5, 9, 4, 7, 42}; };
    env.threadId = [] { return 4512u; };
    env.writeStdout = [this](std::string_view text) {
      const std::lock_guard<std::mutex> lock(stdoutMutex_);
      stdout_.append(text);
    };
    env.fileName = (dir_ / "test.log").string();
    logger_ = std::make_unique<CLogger>(&pane_, std::move(env));
    g_pLogger = logger_.get();
  }
  ~LogCapture() {
    g_pLogger = nullptr;
    logger_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string FileText() const {
    std::ifstream in(dir_ / "test.log", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::string StdoutText() const {
    const std::lock_guard<std::mutex> lock(stdoutMutex_);
    return stdout_;
  }
  std::string PaneText() const { return pane_.Text(); }
  std::vector<std::string> StdoutLines() const { return SplitLines(StdoutText()); }
  std::vector<std::string> PaneLines() const { return pane_.Lines(); }

  bool HasFile() const { return logger_->HasFile(); }
  const std::filesystem::path& Dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  mutable std::mutex stdoutMutex_;
  std::string stdout_;
  RecordingPane pane_;
  std::unique_ptr<CLogger> logger_;
};

}  // namespace kl80x::testing_support
