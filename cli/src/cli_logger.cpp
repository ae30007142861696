// SPDX-License-Identifier: MIT
#include "kl80x/cli/cli_logger.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string_view>

#include "kl80x/log/logger.h"

namespace kl80x::cli {
namespace {

void AppendWithLf(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
}

// Both styles meet here: the logger calls it on the logging thread with its lock held.
class Router final : public PaneSink {
 public:
  bool MoveCaretToEnd(std::chrono::milliseconds) override { return true; }
  bool ReplaceSelection(std::string_view text, std::chrono::milliseconds) override {
    Route(text);
    return true;
  }
  bool ScrollOneLine(std::chrono::milliseconds) override { return true; }

  void Route(std::string_view text) {
    if (!verbose_) return;
    std::string line;
    AppendWithLf(line, text);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }

  void SetVerbose(bool verbose) { verbose_ = verbose; }

 private:
  std::atomic<bool> verbose_{false};
};

std::mutex g_installLock;
Router g_router;
std::unique_ptr<CLogger> g_logger;

// Makes the logger; the caller holds g_installLock and has found none.
void CreateLogger(const std::string& logFile) {
  LoggerEnvironment env = LoggerEnvironment::System();
  env.writeStdout = [](std::string_view text) { g_router.Route(text); };
  // An empty name opens no file: the command line keeps no log unless asked.
  env.fileName = logFile;
  g_logger = std::make_unique<CLogger>(&g_router, std::move(env));
  g_pLogger = g_logger.get();
}

}  // namespace

void InstallCliLogger(bool verbose, const std::string& logFile) {
  const std::lock_guard<std::mutex> hold(g_installLock);
  g_router.SetVerbose(verbose);
  // With nowhere to write, no logger: each line would be formatted only to be dropped.
  if (g_logger || (!verbose && logFile.empty())) return;
  CreateLogger(logFile);
}

void EnsureCliLogger() {
  const std::lock_guard<std::mutex> hold(g_installLock);
  if (!g_logger) CreateLogger("");
}

}  // namespace kl80x::cli
