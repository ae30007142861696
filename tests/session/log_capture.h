// A logger for session tests: a temporary log file, a fixed clock and thread id, standard output
// captured, and a pane that records what it is handed. It is installed as g_pLogger for the life
// of the object, so that the exact lines of each place can be compared.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kl80x/log/logger.h"

namespace kl80x::testing {

// The two styles a session line can have.
enum class Style { Diagnostic, UserFacing };
inline constexpr Style D = Style::Diagnostic;
inline constexpr Style U = Style::UserFacing;

struct Line {
  Style style;
  std::string text;
};
using Lines = std::vector<Line>;

inline Lines Concat(std::initializer_list<Lines> parts) {
  Lines all;
  for (const Lines& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

class RecordingPane final : public PaneSink {
 public:
  bool MoveCaretToEnd(std::chrono::milliseconds) override { return true; }
  bool ReplaceSelection(std::string_view text, std::chrono::milliseconds) override {
    text_.append(text);
    return true;
  }
  bool ScrollOneLine(std::chrono::milliseconds) override { return true; }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

// What each of the three places must hold after the given lines, in order.
struct Places {
  std::string file, out, pane;
};

inline constexpr std::string_view kPrefix = "[2024-03-05 09:04:07:042][004512] ";

inline Places Expected(const Lines& lines) {
  Places p;
  for (const Line& l : lines) {
    const std::string text = l.text + "\r\n";
    if (l.style == D) {
      p.file += text;
      p.out += text;
    } else {
      p.file += std::string(kPrefix) + text;
      p.pane += text;
    }
  }
  return p;
}

class LogCapture {
 public:
  LogCapture() {
    char pattern[] = "/tmp/kl80x-session-log-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    dir_ = made ? made : "/tmp";
    LoggerEnvironment env;
    env.now = [] { return LocalTime{2024, 3, 5, 9, 4, 7, 42}; };
    env.threadId = [] { return 4512u; };
    env.writeStdout = [this](std::string_view text) { out_.append(text); };
    env.fileName = (std::filesystem::path(dir_) / "session.log").string();
    fileName_ = env.fileName;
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

  Places Actual() const {
    std::ifstream in(fileName_, std::ios::binary);
    std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return Places{file, out_, pane_.Text()};
  }
  bool HasFile() const { return logger_->HasFile(); }

 private:
  std::string dir_;
  std::string fileName_;
  std::string out_;
  RecordingPane pane_;
  std::unique_ptr<CLogger> logger_;
};

}  // namespace kl80x::testing

// Compares all three places line for line, so that a wrong style, text or order shows.
#define EXPECT_LOGGED(capture, lines)                                         \
  do {                                                                        \
    const ::kl80x::testing::Places want_ = ::kl80x::testing::Expected(lines); \
    const ::kl80x::testing::Places got_ = (capture).Actual();                 \
    EXPECT_EQ(got_.file, want_.file) << "log file";                           \
    EXPECT_EQ(got_.out, want_.out) << "standard output";                      \
    EXPECT_EQ(got_.pane, want_.pane) << "output pane";                        \
  } while (0)
