// Shared fixture pieces of the logger tests: a temporary directory, a fixed clock, a captured
// standard output and a pane that records the steps it is given.
#pragma once

#include "kl80x/log/logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kl80x::test {

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kl80x-log-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Records every step; each step's answer can be scripted.
class RecordingPane : public PaneSink {
 public:
  bool MoveCaretToEnd(std::chrono::milliseconds bound) override {
    steps.push_back("caret");
    bounds.push_back(bound);
    const bool ok = caretTimeouts == 0;
    if (!ok) --caretTimeouts;
    return ok;
  }
  bool ReplaceSelection(std::string_view text, std::chrono::milliseconds bound) override {
    steps.push_back("replace");
    bounds.push_back(bound);
    lines.emplace_back(text);
    return true;
  }
  bool ScrollOneLine(std::chrono::milliseconds bound) override {
    steps.push_back("scroll");
    bounds.push_back(bound);
    return true;
  }

  std::vector<std::string> steps;
  std::vector<std::chrono::milliseconds> bounds;
  std::vector<std::string> lines;  // what was put into the pane, in order
  int caretTimeouts = 0;           // how many of the next caret steps time out
};

inline constexpr LocalTime kExampleTime{2024, 3, 5, 9, 4, 7, 42};

class LoggerTest : public ::testing::Test {
 protected:
  std::filesystem::path LogPath() const { return dir.path() / "KL80XChipConfigurationProg.log"; }

  LoggerEnvironment Env(std::uint32_t threadId = 4512) {
    LoggerEnvironment env;
    env.now = [] { return kExampleTime; };
    env.threadId = [threadId] { return threadId; };
    env.writeStdout = [this](std::string_view t) { out.append(t); };
    env.fileName = LogPath().string();
    return env;
  }

  TempDir dir;
  std::string out;  // captured standard output
  RecordingPane pane;
};

}  // namespace kl80x::test
