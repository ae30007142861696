// SPDX-License-Identifier: MIT
// Production programming: what a serial costs on each database (allocate and record the attempt,
// then close it), and `kl80x-cli program --all` with 32, 128 and 256 emulated bridges beside one
// bridge, where the bridges' restarts overlap. The program runs are interleaved, and the ratio of
// each to the one-bridge run is printed at the end.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "kl80x/config/chip_configuration.h"
#include "kl80x/production/audit_store.h"
#include "kl80x/production/text.h"
#include "kl80x/test/cli_station.h"
#include "kl80x/test/emulator_process.h"
#include "kl80x/test/postgres_server.h"
#include "kl80x/test/temp_dir.h"
#include "ratio_reporter.h"

namespace {

namespace prod = kl80x::production;

void Allocation(benchmark::State& state, const std::string& url) {
  std::unique_ptr<prod::AuditStore> store;
  std::string error;
  prod::SerialPattern pattern;
  if (url.empty() || !prod::OpenAuditStore(url, store, error) ||
      !prod::SerialPattern::Parse("B{SEQ:12}", pattern, error)) {
    state.SkipWithError(("no database: " + error).c_str());
    return;
  }
  const std::string hex(304, '0');
  for (auto _ : state) {
    prod::Allocation a;
    if (!store->Allocate(pattern, {"bench", 1001, "KL801", hex, prod::Clock::now()}, a, error) ||
        !store->Finish(a.attemptId, prod::AttemptResult::Verified, hex, "", prod::Clock::now(),
                       error)) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
}

void BM_SerialSqlite(benchmark::State& state) {
  kl80x::test::TempDir dir;
  Allocation(state, dir.Path() + "/bench.sqlite");
}
BENCHMARK(BM_SerialSqlite)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_SerialPostgres(benchmark::State& state) {
  // A durable server (fsync on), as a real one would be.
  static kl80x::test::PostgresServer server;
  static std::string error;
  static const bool started = server.Start(error, true);
  if (!started) {
    state.SkipWithError(("no PostgreSQL server: " + error).c_str());
    return;
  }
  Allocation(state, server.NewDatabase(error));
}
BENCHMARK(BM_SerialPostgres)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// One `program --all` run against an emulator with state.range(0) bridges and its default
// restart time, timed from the start of the process to its end.
void BM_ProgramAll(benchmark::State& state) {
  kl80x::test::TempDir dir;
  kl80x::test::EmulatorProcess emulator(dir.Path() + "/emu");
  ::mkdir((dir.Path() + "/emu").c_str(), 0700);
  ::mkdir((dir.Path() + "/cli").c_str(), 0700);
  if (!emulator.Start({"--bridges", std::to_string(state.range(0))})) {
    state.SkipWithError("the emulator did not start");
    return;
  }
  const std::string templ = dir.Path() + "/board.hex";
  kl80x::test::WriteFile(templ,
                         prod::HexText(kl80x::Serialize(kl80x::DefaultConfiguration())) + "\n");
  kl80x::test::CliStation station(dir.Path() + "/cli", emulator.DeviceDir());
  double elapsed = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto run = station.Run({"program", "--all", "--template", templ, "--serial-pattern",
                                  "B{SEQ:12}", "--db", dir.Path() + "/trail.sqlite"});
    elapsed += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (run.exitCode != 0) {
      state.SkipWithError(("program failed: " + run.out + run.err).c_str());
      break;
    }
  }
  state.counters["bridges"] = static_cast<double>(state.range(0));
  // Elapsed time per bridge, in seconds (a rate counter would divide CPU time).
  state.counters["per_bridge"] =
      elapsed / static_cast<double>(std::max<std::int64_t>(1, state.iterations() * state.range(0)));
}

double Min(const std::vector<double>& v) {
  return *std::min_element(v.begin(), v.end());
}

constexpr int kProgramSweep[] = {1, 32, 128, 256};

BENCHMARK(BM_ProgramAll)
    ->Arg(1)
    ->Arg(32)
    ->Arg(128)
    ->Arg(256)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("min", Min)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  kl80x::bench::InitializeInterleaved(argc, argv);
  kl80x::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (int bridges : kProgramSweep) {
    if (bridges == 1) continue;
    kl80x::bench::PrintRatio(reporter,
                             "program --all, " + std::to_string(bridges) + " bridges / 1 bridge",
                             "BM_ProgramAll/" + std::to_string(bridges), 1, "BM_ProgramAll/1", 1);
  }
  benchmark::Shutdown();
  return 0;
}
