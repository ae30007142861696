// SPDX-License-Identifier: MIT
// Production programming: what a serial costs on each database (allocate and record the attempt,
// then close it) as the trail was before the batch and with its columns, the station's journal
// and an order's count, and `kl80x-cli program --all` with 8, 32, 128 and 256 emulated bridges
// beside one bridge, where the bridges' restarts overlap, once with its files on the disk and
// once in memory. The runs are interleaved; at the end the ratios of each serial arm to the one
// before the batch are printed, the ratio of each program run's elapsed time to the one-bridge
// run's, and the ratio of the program's CPU time per bridge (user and system, from its rusage) to
// that at 8 bridges.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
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

// What each attempt records beside its serial, and what the store keeps around it. Arm 0 is the
// trail as it was before the batch: none of its columns, no order, and no station claimed, so no
// journal. Arm 1 is a station today: claimed (its journal opened and read), every column of the
// batch, an order of no count. Arm 2 also has a count, whose place is taken in the allocation.
enum Arm { kBefore = 0, kColumnsAndJournal = 1, kCounted = 2 };

// Take + finish pairs per repetition. Each repetition starts from an empty trail and makes the
// same number, so that every repetition of every arm does the same work on a trail of the same
// size; the time varies with the machine, not with how far a repetition got.
constexpr int kSqliteAttempts = 400;
constexpr int kPostgresAttempts = 200;

// A store ready to take serials as `arm` does, and what its attempts record.
struct ArmStation {
  std::unique_ptr<prod::AuditStore> store;
  prod::AttemptStart start{"bench", 1001, "KL801", std::string(304, '0'), prod::Clock::now()};
};

bool OpenArm(Arm arm, const std::string& url, ArmStation& out, std::string& error) {
  if (url.empty() || !prod::OpenAuditStore(url, out.store, error)) return false;
  if (arm == kBefore) return true;
  std::size_t interrupted = 0;
  if (!out.store->BeginStation(out.start.station, interrupted, error)) return false;
  prod::AttemptStart& start = out.start;
  start.order = arm == kCounted ? "PO-counted" : "PO-open";
  start.templateName = "board-rev-c.json";
  start.templateSha256 = prod::Sha256Hex("template bytes");
  start.operatorName = "operator";
  start.programVersion = "1.1.0";
  prod::Order recorded;
  const std::optional<std::uint64_t> count =
      arm == kCounted ? std::optional<std::uint64_t>(std::uint64_t{1} << 40) : std::nullopt;
  return out.store->BeginOrder({start.order, count, start.templateSha256}, recorded, error);
}

// One serial: taken with its attempt, then the attempt closed verified.
bool TakeAndFinish(ArmStation& arm, const prod::SerialPattern& pattern, std::string& error) {
  prod::Allocation a;
  arm.start.time = prod::Clock::now();
  return arm.store->Allocate(pattern, arm.start, a, error) &&
         arm.store->Finish(a.attemptId, prod::AttemptResult::Verified, arm.start.beforeHex, "",
                           prod::Clock::now(), error);
}

prod::SerialPattern BenchPattern() {
  prod::SerialPattern pattern;
  std::string error;
  prod::SerialPattern::Parse("B{SEQ:12}", pattern, error);
  return pattern;
}

// The station's journal goes to the state folder: one of the benchmark's own.
void UseStateFolder(const std::string& folder) {
  ::setenv("XDG_STATE_HOME", folder.c_str(), 1);
}

void Allocation(benchmark::State& state, const std::string& url, const std::string& stateHome) {
  UseStateFolder(stateHome);
  ArmStation arm;
  std::string error;
  if (!OpenArm(static_cast<Arm>(state.range(0)), url, arm, error)) {
    state.SkipWithError(("no database: " + error).c_str());
    return;
  }
  const prod::SerialPattern pattern = BenchPattern();
  for (auto _ : state) {
    if (!TakeAndFinish(arm, pattern, error)) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
}

// Serials per block of the paired runs.
constexpr int kBlock = 10;

// Before and columns-and-journal side by side in one run, each on a trail of its own: a block of
// serials of one, then of the other, in turn (which goes first alternates), so that both meet
// the same load on the machine from one moment to the next. Counters: each arm's real time per
// serial in ms, and their ratio.
void Paired(benchmark::State& state, const std::string& beforeUrl, const std::string& afterUrl,
            const std::string& stateHome) {
  UseStateFolder(stateHome);
  ArmStation arms[2];
  std::string error;
  if (!OpenArm(kBefore, beforeUrl, arms[0], error) ||
      !OpenArm(kColumnsAndJournal, afterUrl, arms[1], error)) {
    state.SkipWithError(("no database: " + error).c_str());
    return;
  }
  const prod::SerialPattern pattern = BenchPattern();
  double seconds[2] = {0, 0};
  bool beforeFirst = true;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      const int which = (turn == 0) == beforeFirst ? 0 : 1;
      const auto begin = std::chrono::steady_clock::now();
      for (int i = 0; i < kBlock; ++i) {
        if (!TakeAndFinish(arms[which], pattern, error)) {
          state.SkipWithError(error.c_str());
          return;
        }
      }
      seconds[which] +=
          std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    }
    beforeFirst = !beforeFirst;
  }
  const double serials =
      static_cast<double>(std::max<std::int64_t>(1, state.iterations())) * kBlock;
  state.counters["before_ms"] = seconds[0] / serials * 1e3;
  state.counters["after_ms"] = seconds[1] / serials * 1e3;
  state.counters["ratio"] = seconds[0] > 0 ? seconds[1] / seconds[0] : 0;
}

void BM_SerialSqlite(benchmark::State& state) {
  kl80x::test::TempDir dir;
  Allocation(state, dir.Path() + "/bench.sqlite", dir.Path());
}

void BM_SerialSqlitePaired(benchmark::State& state) {
  kl80x::test::TempDir dir;
  Paired(state, dir.Path() + "/before.sqlite", dir.Path() + "/after.sqlite", dir.Path());
}

// A durable server (fsync on), as a real one would be; started once for every run.
kl80x::test::PostgresServer* BenchServer(std::string& error) {
  static kl80x::test::PostgresServer server;
  static std::string why;
  static const bool started = server.Start(why, true);
  error = why;
  return started ? &server : nullptr;
}

void BM_SerialPostgres(benchmark::State& state) {
  std::string error;
  kl80x::test::PostgresServer* server = BenchServer(error);
  if (!server) {
    state.SkipWithError(("no PostgreSQL server: " + error).c_str());
    return;
  }
  kl80x::test::TempDir dir;
  Allocation(state, server->NewDatabase(error), dir.Path());
}

void BM_SerialPostgresPaired(benchmark::State& state) {
  std::string error;
  kl80x::test::PostgresServer* server = BenchServer(error);
  if (!server) {
    state.SkipWithError(("no PostgreSQL server: " + error).c_str());
    return;
  }
  kl80x::test::TempDir dir;
  const std::string before = server->NewDatabase(error);
  Paired(state, before, before.empty() ? before : server->NewDatabase(error), dir.Path());
}

double Min(const std::vector<double>& v) {
  return *std::min_element(v.begin(), v.end());
}

// The arms of one store run interleaved, so that the ratios compare like with like; the time is
// mostly the databases' syncs, which vary by a fifth from one repetition to the next on a shared
// disk, so a ratio of medians needs many repetitions.
void SerialArms(benchmark::internal::Benchmark* b, int attempts) {
  b->Arg(kBefore)
      ->Arg(kColumnsAndJournal)
      ->Arg(kCounted)
      ->Iterations(attempts)
      ->Repetitions(21)
      ->ReportAggregatesOnly(true)
      ->ComputeStatistics("min", Min)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_SerialSqlite)->Apply([](auto* b) { SerialArms(b, kSqliteAttempts); });
BENCHMARK(BM_SerialPostgres)->Apply([](auto* b) { SerialArms(b, kPostgresAttempts); });

void PairedRuns(benchmark::internal::Benchmark* b, int attempts) {
  b->Iterations(attempts / kBlock)
      ->Repetitions(31)
      ->ReportAggregatesOnly(true)
      ->ComputeStatistics("min", Min)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_SerialSqlitePaired)->Apply([](auto* b) { PairedRuns(b, kSqliteAttempts); });
BENCHMARK(BM_SerialPostgresPaired)->Apply([](auto* b) { PairedRuns(b, kPostgresAttempts); });

// The CPU time of the children waited for so far: the program runs (the emulator is waited for
// only when it stops).
double ChildrenCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A private folder in memory (tmpfs), removed with what it holds.
class MemoryDir {
 public:
  MemoryDir() {
    char pattern[] = "/dev/shm/kl80x-bench-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~MemoryDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  MemoryDir(const MemoryDir&) = delete;
  MemoryDir& operator=(const MemoryDir&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// One `program --all` run against an emulator with state.range(0) bridges and its default
// restart time, timed from the start of the process to its end; every file of the run (the
// emulator's flash files, the backups, the trail) under `root`. The emulator's device directory,
// the stand-in for the driver's device nodes, is in memory as a system keeps those (/dev, or
// $XDG_RUNTIME_DIR, the emulator's default): on a journalled disk each bridge's socket entry
// made and removed on the emulator's one thread would wait behind the others' syncs.
// `cli`, when not empty, is the program run instead of this build's (KL80X_CLI for the run).
void ProgramAll(benchmark::State& state, const std::string& root, const std::string& cli = "") {
  const MemoryDir devices;
  if (root.empty() || devices.Path().empty()) {
    state.SkipWithError("no folder for the run");
    return;
  }
  kl80x::test::EmulatorProcess emulator(root + "/emu", devices.Path());
  ::mkdir((root + "/emu").c_str(), 0700);
  ::mkdir((root + "/cli").c_str(), 0700);
  if (!emulator.Start({"--bridges", std::to_string(state.range(0))})) {
    state.SkipWithError("the emulator did not start");
    return;
  }
  const std::string templ = root + "/board.hex";
  kl80x::test::WriteFile(templ,
                         prod::HexText(kl80x::Serialize(kl80x::DefaultConfiguration())) + "\n");
  kl80x::test::CliStation station(root + "/cli", emulator.DeviceDir());
  // The station runs the program that KL80X_CLI names; the earlier value comes back after.
  struct ChosenCli {
    std::optional<std::string> before;
    bool set = false;
    explicit ChosenCli(const std::string& cli) {
      if (cli.empty()) return;
      if (const char* p = std::getenv("KL80X_CLI")) before = p;
      set = ::setenv("KL80X_CLI", cli.c_str(), 1) == 0;
    }
    ~ChosenCli() {
      if (!set) return;
      if (before)
        ::setenv("KL80X_CLI", before->c_str(), 1);
      else
        ::unsetenv("KL80X_CLI");
    }
  } chosen(cli);
  if (!cli.empty() && !chosen.set) {
    state.SkipWithError("cannot choose the program to compare");
    return;
  }
  double elapsed = 0;
  double cpu = 0;
  for (auto _ : state) {
    const double cpuBefore = ChildrenCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    const auto run = station.Run({"program", "--all", "--template", templ, "--serial-pattern",
                                  "B{SEQ:12}", "--db", root + "/trail.sqlite"});
    elapsed += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu += ChildrenCpuSeconds() - cpuBefore;
    if (run.exitCode != 0) {
      state.SkipWithError(("program failed: " + run.out + run.err).c_str());
      break;
    }
  }
  state.counters["bridges"] = static_cast<double>(state.range(0));
  // Elapsed time per bridge, in seconds (a rate counter would divide CPU time).
  const auto runs =
      static_cast<double>(std::max<std::int64_t>(1, state.iterations() * state.range(0)));
  state.counters["per_bridge"] = elapsed / runs;
  // The program's own CPU time (user and system) per bridge, in seconds.
  state.counters["cpu_per_bridge"] = cpu / runs;
}

// On the disk (/tmp): each flash write, backup and trail transaction waits for its sync.
void BM_ProgramAll(benchmark::State& state) {
  kl80x::test::TempDir dir;
  ProgramAll(state, dir.Path());
}

// The same with every file in memory, where a sync costs nothing: what is left is the
// programmer's and the emulator's own work and waits.
void BM_ProgramAllInMemory(benchmark::State& state) {
  MemoryDir dir;
  ProgramAll(state, dir.Path());
}

// A program to compare with this build's, run in arms of its own interleaved with the others:
// KL80X_BENCH_BASELINE_CLI names it (a build of an earlier commit, say). Empty when unset.
std::string BaselineCli() {
  const char* p = std::getenv("KL80X_BENCH_BASELINE_CLI");
  return p != nullptr ? p : "";
}

void BM_ProgramAllBaseline(benchmark::State& state) {
  kl80x::test::TempDir dir;
  ProgramAll(state, dir.Path(), BaselineCli());
}

void BM_ProgramAllInMemoryBaseline(benchmark::State& state) {
  MemoryDir dir;
  ProgramAll(state, dir.Path(), BaselineCli());
}

constexpr int kProgramSweep[] = {1, 8, 32, 128, 256};

#define KL80X_PROGRAM_BENCH(fn)       \
  BENCHMARK(fn)                       \
      ->Arg(1)                        \
      ->Arg(8)                        \
      ->Arg(32)                       \
      ->Arg(128)                      \
      ->Arg(256)                      \
      ->Iterations(1)                 \
      ->Repetitions(5)                \
      ->ReportAggregatesOnly(true)    \
      ->ComputeStatistics("min", Min) \
      ->UseRealTime()                 \
      ->Unit(benchmark::kMillisecond)
KL80X_PROGRAM_BENCH(BM_ProgramAll);
KL80X_PROGRAM_BENCH(BM_ProgramAllInMemory);

// Keeps the CPU times of this process too: on a busy machine they vary less than the wall times,
// though on PostgreSQL they leave out the server's share.
class CpuRatioReporter : public kl80x::bench::RatioReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Aggregate) continue;
      std::string name = r.run_name.function_name;
      if (!r.run_name.args.empty()) name += "/" + r.run_name.args;
      cpu[name + "/" + r.aggregate_name] = r.GetAdjustedCPUTime();
    }
    RatioReporter::ReportRuns(runs);
  }
  void PrintCpuRatio(const std::string& label, const std::string& a, const std::string& b) const {
    const auto x = cpu.find(a + "/median"), y = cpu.find(b + "/median");
    if (x == cpu.end() || y == cpu.end() || y->second <= 0) return;
    std::printf("%s (median CPU time): %.3fx\n", label.c_str(), x->second / y->second);
  }
  std::map<std::string, double> cpu;
};

}  // namespace

int main(int argc, char** argv) {
  const bool compared = !BaselineCli().empty();
  if (compared) {
    KL80X_PROGRAM_BENCH(BM_ProgramAllBaseline);
    KL80X_PROGRAM_BENCH(BM_ProgramAllInMemoryBaseline);
  }
  kl80x::bench::InitializeInterleaved(argc, argv);
  CpuRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* store : {"BM_SerialSqlite", "BM_SerialPostgres"}) {
    const std::string before = std::string(store) + "/" + std::to_string(kBefore);
    const struct {
      Arm arm;
      const char* what;
    } arms[] = {{kColumnsAndJournal, ", columns and journal / before"},
                {kCounted, ", columns, journal and an order's count / before"}};
    for (const auto& a : arms) {
      const std::string label = std::string(store) + a.what;
      const std::string name = std::string(store) + "/" + std::to_string(a.arm);
      kl80x::bench::PrintRatio(reporter, label, name, 1, before, 1);
      reporter.PrintCpuRatio(label, name, before);
    }
  }
  for (const char* store : {"BM_SerialSqlitePaired", "BM_SerialPostgresPaired"}) {
    // The median of the repetitions' own ratios, and the fastest repetition of each arm.
    const double median = reporter.Figure(store, "median", 1, "ratio");
    const double after = reporter.Figure(store, "min", 1, "after_ms");
    const double before = reporter.Figure(store, "min", 1, "before_ms");
    if (median > 0)
      std::printf("%s, columns and journal / before (median of the paired ratios): %.3fx\n", store,
                  median);
    if (after > 0 && before > 0)
      std::printf("%s, columns and journal / before (fastest / fastest): %.3fx\n", store,
                  after / before);
  }
  std::vector<std::string> programArms{"BM_ProgramAll", "BM_ProgramAllInMemory"};
  if (compared) {
    programArms.push_back("BM_ProgramAllBaseline");
    programArms.push_back("BM_ProgramAllInMemoryBaseline");
    for (const std::string arm : {"BM_ProgramAll", "BM_ProgramAllInMemory"}) {
      for (int bridges : kProgramSweep) {
        const std::string n = "/" + std::to_string(bridges);
        kl80x::bench::PrintRatio(
            reporter, arm + ", " + std::to_string(bridges) + " bridges, this build / baseline",
            arm + n, 1, arm + "Baseline" + n, 1);
      }
    }
  }
  for (const std::string& arm : programArms) {
    for (int bridges : kProgramSweep) {
      if (bridges == 1) continue;
      kl80x::bench::PrintRatio(reporter,
                               arm + ", " + std::to_string(bridges) + " bridges / 1 bridge",
                               arm + "/" + std::to_string(bridges), 1, arm + "/1", 1);
    }
    for (int bridges : kProgramSweep) {
      if (bridges <= 8) continue;
      kl80x::bench::PrintRatio(
          reporter, arm + ", CPU per bridge, " + std::to_string(bridges) + " / 8 bridges",
          arm + "/" + std::to_string(bridges), 1, arm + "/8", 1, "cpu_per_bridge");
    }
  }
  benchmark::Shutdown();
  return 0;
}
