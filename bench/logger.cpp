// SPDX-License-Identifier: MIT
// Logger throughput to a file with the flush after every line, against a bare loop that writes
// and flushes the same bytes. Prints the ratios at the end. Standard output, which diagnostic
// lines also reach, is swallowed: the figure is the file's path.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "kl80x/log/logger.h"
#include "kl80x/test/temp_dir.h"
#include "ratio_reporter.h"

namespace {

namespace fs = std::filesystem;

fs::path Dir() {
  static const kl80x::test::TempDir dir;
  return dir.Path();
}

constexpr const char* kMethod = "ReadConfigureSettings";
constexpr unsigned kStatus = 0x20;

kl80x::LoggerEnvironment Env(const fs::path& file) {
  kl80x::LoggerEnvironment env = kl80x::LoggerEnvironment::System();
  env.writeStdout = [](std::string_view) {};  // measure the file path, not the terminal
  env.fileName = file.string();
  return env;
}

void BM_LoggerDiagnostic(benchmark::State& state) {
  const fs::path file = Dir() / "diagnostic.log";
  fs::remove(file);
  kl80x::CLogger logger(nullptr, Env(file));
  for (auto _ : state)
    logger.Log(1, 1, 0, "\t%s FAILED! XQ_GetChipConfiguration [0x%x]", kMethod, kStatus);
  state.SetItemsProcessed(state.iterations());
}

void BM_BareDiagnostic(benchmark::State& state) {
  const fs::path file = Dir() / "bare-diagnostic.log";
  fs::remove(file);
  std::FILE* f = std::fopen(file.c_str(), "a+");
  const std::string line =
      kl80x::Format("\t%s FAILED! XQ_GetChipConfiguration [0x%x]\r\n", kMethod, kStatus);
  for (auto _ : state) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fflush(f);
  }
  std::fclose(f);
  state.SetItemsProcessed(state.iterations());
}

void BM_LoggerUserFacing(benchmark::State& state) {
  const fs::path file = Dir() / "user-facing.log";
  fs::remove(file);
  kl80x::CLogger logger(nullptr, Env(file));
  for (auto _ : state) logger.Log(0, 0, 1, "\tDriver Version : %d.%d", 1, 3);
  state.SetItemsProcessed(state.iterations());
}

void BM_BareUserFacing(benchmark::State& state) {
  const fs::path file = Dir() / "bare-user-facing.log";
  fs::remove(file);
  std::FILE* f = std::fopen(file.c_str(), "a+");
  const std::string line = "[2024-03-05 09:04:07:042][004512] \tDriver Version : 1.3\r\n";
  for (auto _ : state) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fflush(f);
  }
  std::fclose(f);
  state.SetItemsProcessed(state.iterations());
}

double Min(const std::vector<double>& v) {
  return *std::min_element(v.begin(), v.end());
}

// Other work on the machine only ever adds time: the fastest repetition is the steadiest figure,
// the median the typical one.
#define KL80X_LOG_BENCH(fn) \
  BENCHMARK(fn)->Repetitions(9)->ReportAggregatesOnly(true)->ComputeStatistics("min", Min)
KL80X_LOG_BENCH(BM_LoggerDiagnostic);
KL80X_LOG_BENCH(BM_BareDiagnostic);
KL80X_LOG_BENCH(BM_LoggerUserFacing);
KL80X_LOG_BENCH(BM_BareUserFacing);

}  // namespace

int main(int argc, char** argv) {
  kl80x::bench::InitializeInterleaved(argc, argv);
  kl80x::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto ratio = [&](const std::string& logger, const std::string& bare) {
    kl80x::bench::PrintRatio(reporter, logger + " / " + bare, logger, 1, bare, 1);
  };
  ratio("BM_LoggerDiagnostic", "BM_BareDiagnostic");
  ratio("BM_LoggerUserFacing", "BM_BareUserFacing");
  std::error_code ec;
  fs::remove_all(Dir(), ec);
  benchmark::Shutdown();
  return 0;
}
