// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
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

bool AllDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// A file line: optionally "[2024-03-05 09:MM:SS:mmm][id] ", then the message
// "worker W line NNN " with 150 dots and CR LF.
struct Parsed {
  bool whole = false;
  std::string time, id, body;
  int worker = -1, lineNo = -1;
};

Parsed Parse(const std::string& line) {
  Parsed p;
  std::string_view rest = line;
  constexpr std::string_view kDate = "[2024-03-05 09:";
  if (rest.substr(0, kDate.size()) == kDate) {
    const std::string_view time = rest.substr(kDate.size(), 9);  // MM:SS:mmm
    const std::size_t close = rest.find("] ", kDate.size() + 11);
    if (time.size() != 9 || time[2] != ':' || time[5] != ':' ||
        rest.substr(kDate.size() + 9, 2) != "][" || close == std::string_view::npos)
      return p;
    p.time = std::string(time);
    p.id = std::string(rest.substr(kDate.size() + 11, close - kDate.size() - 11));
    if (!AllDigits(p.id) || p.id.size() < 6) return p;
    rest = rest.substr(close + 2);
  }
  p.body = std::string(rest);
  const std::string tail = std::string(150, '.') + "\r\n";
  if (rest.size() != 18 + tail.size() || rest.substr(0, 7) != "worker " ||
      !AllDigits(rest.substr(7, 1)) || rest.substr(8, 6) != " line " ||
      !AllDigits(rest.substr(14, 3)) || rest.substr(17) != " " + tail)
    return p;
  p.worker = rest[7] - '0';
  p.lineNo = std::stoi(std::string(rest.substr(14, 3)));
  p.whole = true;
  return p;
}

// Several threads log both styles at once. Every line must arrive whole, each place must see
// the lines in the same order, and the file's timestamps (read inside the lock) must rise.
using LoggerThreadsTest = LoggerTest;

TEST_F(LoggerThreadsTest, ConcurrentCallsStayWholeAndInTheSameOrderEverywhere) {
  constexpr int kThreads = 8;
  constexpr int kLines = 1000;
  const std::string padding(150, '.');

  std::atomic<int> tick{0};
  LoggerEnvironment env = Env();
  env.threadId = SystemThreadId;
  env.now = [&tick] {
    const int n = tick.fetch_add(1);
    return LocalTime{2024, 3, 5, 9, n / 60000 % 60, n / 1000 % 60, n % 1000};
  };
  CLogger logger(&pane, env);

  // All at once, so that the calls really overlap. A mutex and a condition variable rather than
  // std::latch: MinGW's std::latch now and then never wakes its waiters (seen under Wine).
  std::mutex startLock;
  std::condition_variable startSignal;
  int notYetThere = kThreads;
  auto arriveAndWait = [&] {
    std::unique_lock lock(startLock);
    if (--notYetThere == 0) startSignal.notify_all();
    startSignal.wait(lock, [&] { return notYetThere == 0; });
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger, &padding, &arriveAndWait, t] {
      arriveAndWait();
      for (int i = 0; i < kLines; ++i) {
        if (i % 2 == 0)
          logger.Log(0, 0, 1, "worker %d line %03d %s", t, i, padding);
        else
          logger.Log(1, 1, 0, "worker %d line %03d %s", t, i, padding);
      }
    });
  }
  for (auto& th : threads) th.join();

  std::vector<std::string> filePaneLines, fileStdoutLines;
  std::map<int, int> nextLine;
  std::map<int, std::string> idOfWorker;
  std::string lastTime;
  const std::vector<std::string> fileLines = SplitLines(ReadFile(LogPath()));
  ASSERT_EQ(fileLines.size(), std::size_t{kThreads * kLines});
  for (const std::string& line : fileLines) {
    SCOPED_TRACE(line);
    Parsed p = Parse(line);
    ASSERT_TRUE(p.whole) << "torn line";
    EXPECT_EQ(p.lineNo, nextLine[p.worker]++);
    EXPECT_EQ(p.lineNo % 2 == 0, !p.id.empty()) << "style mixed up";
    if (p.id.empty()) {
      fileStdoutLines.push_back(p.body);
      continue;
    }
    EXPECT_GT(p.time, lastTime);
    lastTime = p.time;
    filePaneLines.push_back(p.body);
    auto [it, fresh] = idOfWorker.emplace(p.worker, p.id);
    if (!fresh) {
      EXPECT_EQ(it->second, p.id) << "thread id changed";
    }
  }
  EXPECT_EQ(idOfWorker.size(), std::size_t{kThreads});
  EXPECT_EQ(pane.Replaced(), filePaneLines);
  EXPECT_EQ(SplitLines(out), fileStdoutLines);
}

}  // namespace
}  // namespace kl80x::test
