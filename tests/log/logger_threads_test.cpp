#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kl80x/log/logger.h"
#include "logger_test_support.h"

namespace kl80x::test {
namespace {

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
    lines.push_back(text.substr(start, end + 2 - start));
  EXPECT_EQ(start, text.size()) << "text after the last CR LF";
  return lines;
}

// Several threads log both styles at once. Every line must arrive whole, each place must see
// the lines in the same order, and the file's timestamps (read inside the lock) must rise.
TEST_F(LoggerTest, ThreadsConcurrentCallsStayWholeAndInTheSameOrderEverywhere) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  const std::string padding(150, '.');

  std::atomic<int> tick{0};
  LoggerEnvironment env = Env();
  env.threadId = SystemThreadId;
  env.now = [&tick] {
    const int n = tick.fetch_add(1);
    return LocalTime{2024, 3, 5, 9, n / 60000 % 60, n / 1000 % 60, n % 1000};
  };
  CLogger logger(&pane, env);

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger, &padding, t] {
      for (int i = 0; i < kLines; ++i) {
        if (i % 2 == 0)
          logger.Log(0, 0, 1, "worker %d line %03d %s", t, i, padding);
        else
          logger.Log(1, 1, 0, "worker %d line %03d %s", t, i, padding);
      }
    });
  }
  for (auto& th : threads) th.join();

  const std::regex prefixed(R"(\[2024-03-05 09:(\d\d):(\d\d):(\d\d\d)\]\[(\d{6,})\] ([\s\S]*))");
  const std::regex message(R"(worker (\d) line (\d{3}) \.{150}\r\n)");

  std::vector<std::string> filePaneLines, fileStdoutLines;
  std::map<int, int> nextLine;
  std::map<int, std::string> idOfWorker;
  std::string lastTime;
  const std::vector<std::string> fileLines = SplitLines(ReadFile(LogPath()));
  ASSERT_EQ(fileLines.size(), std::size_t{kThreads * kLines});
  for (const std::string& line : fileLines) {
    std::smatch p, m;
    std::string body = line;
    if (std::regex_match(line, p, prefixed)) {
      const std::string time = p[1].str() + p[2].str() + p[3].str();
      EXPECT_GT(time, lastTime) << line;
      lastTime = time;
      body = p[5].str();
      filePaneLines.push_back(body);
    } else {
      fileStdoutLines.push_back(body);
    }
    ASSERT_TRUE(std::regex_match(body, m, message)) << "torn line: " << line;
    const int worker = std::stoi(m[1].str());
    EXPECT_EQ(std::stoi(m[2].str()), nextLine[worker]++) << line;
    const bool userFacing = std::stoi(m[2].str()) % 2 == 0;
    EXPECT_EQ(userFacing, body != line) << "style mixed up: " << line;
    if (userFacing) {
      auto [it, fresh] = idOfWorker.emplace(worker, p[4].str());
      if (!fresh) {
        EXPECT_EQ(it->second, p[4].str()) << "thread id changed: " << line;
      }
    }
  }
  EXPECT_EQ(idOfWorker.size(), std::size_t{kThreads});
  EXPECT_EQ(pane.lines, filePaneLines);
  EXPECT_EQ(SplitLines(out), fileStdoutLines);
}

}  // namespace
}  // namespace kl80x::test
