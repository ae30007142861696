// SPDX-License-Identifier: MIT
// Production programming: what a serial costs on each database (allocate and record the attempt,
// then close it), and `kl80x-cli program --all` with 32 emulated bridges beside one bridge, where
// the bridges' restarts overlap.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>

#include "kl80x/config/chip_configuration.h"
#include "kl80x/production/audit_store.h"
#include "kl80x/production/text.h"
#include "kl80x/test/cli_station.h"
#include "kl80x/test/emulator_process.h"
#include "kl80x/test/postgres_server.h"
#include "kl80x/test/temp_dir.h"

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
  for (auto _ : state) {
    const auto run = station.Run({"program", "--all", "--template", templ, "--serial-pattern",
                                  "B{SEQ:12}", "--db", dir.Path() + "/trail.sqlite"});
    if (run.exitCode != 0) {
      state.SkipWithError(("program failed: " + run.out + run.err).c_str());
      break;
    }
  }
  state.counters["bridges"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_ProgramAll)
    ->Arg(1)
    ->Arg(32)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
