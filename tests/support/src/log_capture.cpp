// SPDX-License-Identifier: MIT
#include "kl80x/test/log_capture.h"

namespace kl80x::test {

// Gives tests a logger whose destinations can all be inspected. LogCapture builds a CLogger with a
// fixed time and thread id, a RecordingPane, a string in place of standard output and a file, and
// keeps it installed as g_pLogger for its own lifetime. The pane notes its calls under a mutex and
// hands out copies, so a logging thread and the test may overlap. AsInFile and SplitLines help to
// compare texts that use CR LF line ends.
std::string AsInFile(std::string_view message) {
  std::string out;
  for (std::size_t i = 0; i < message.size(); ++i) {
    // A lone LF gains a CR, while an existing CR LF stays: "a\nb\r\n" becomes "a\r\nb\r\n".
    if (message[i] == '\n' && (i == 0 || message[i - 1] != '\r')) out += '\r';
    out += message[i];
  }
  return out;
}

// Text after the last CR LF is kept and marked, so that a missing line end shows in a comparison:
// "a\r\nb" gives "a" and "b<no CR LF>". Empty text gives no lines.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start != text.size()) lines.push_back(text.substr(start) + "<no CR LF>");
  return lines;
}

bool RecordingPane::MoveCaretToEnd(std::chrono::milliseconds bound) {
  const std::lock_guard<std::mutex> lock(mutex_);
  steps_.push_back("caret");
  bounds_.push_back(bound);
  // Each scripted failure is used up by one call: after FailNextCarets(2), two calls return false
  // and the third returns true.
  if (caretTimeouts_ == 0) return true;
  --caretTimeouts_;
  return false;
}

bool RecordingPane::ReplaceSelection(std::string_view text, std::chrono::milliseconds bound) {
  const std::lock_guard<std::mutex> lock(mutex_);
  steps_.push_back("replace");
  bounds_.push_back(bound);
  replaced_.emplace_back(text);
  return true;
}

bool RecordingPane::ScrollOneLine(std::chrono::milliseconds bound) {
  const std::lock_guard<std::mutex> lock(mutex_);
  steps_.push_back("scroll");
  bounds_.push_back(bound);
  return true;
}

void RecordingPane::FailNextCarets(int count) {
  const std::lock_guard<std::mutex> lock(mutex_);
  caretTimeouts_ = count;
}

// Forgets the records only; caret failures still pending stay in force.
void RecordingPane::Clear() {
  const std::lock_guard<std::mutex> lock(mutex_);
  steps_.clear();
  bounds_.clear();
  replaced_.clear();
}

std::vector<std::string> RecordingPane::Steps() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return steps_;
}

std::vector<std::chrono::milliseconds> RecordingPane::Bounds() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return bounds_;
}

std::vector<std::string> RecordingPane::Replaced() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return replaced_;
}

std::string RecordingPane::Text() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::string all;
  for (const std::string& t : replaced_) all += t;
  return all;
}

LogCapture::LogCapture() {
  LoggerEnvironment env;
  env.now = [] { return kFixedTime; };
  env.threadId = [] { return 4512u; };
  env.writeStdout = [this](std::string_view text) {
    const std::lock_guard<std::mutex> lock(stdoutMutex_);
    stdout_.append(text);
  };
  env.fileName = (Dir() / "test.log").string();
  logger_ = std::make_unique<CLogger>(&pane_, std::move(env));
  g_pLogger = logger_.get();
}

LogCapture::~LogCapture() {
  // Cleared first, so that the global never points at a destroyed logger.
  g_pLogger = nullptr;
  logger_.reset();
}

std::string LogCapture::FileText() const {
  return ReadFile(Dir() / "test.log");
}

std::string LogCapture::StdoutText() const {
  const std::lock_guard<std::mutex> lock(stdoutMutex_);
  return stdout_;
}

}  // namespace kl80x::test
