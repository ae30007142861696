// SPDX-License-Identifier: MIT
// What one kl80x-cli process costs from its start to its exit, beside the floor of any C++
// program: `kl80x-cli --version` and `kl80x-cli read` (one bridge of an emulator) against a C++
// hello that links SQLite, which the CLI links too, and against a bare C++ hello. The target:
// each CLI arm at most 1.5 times the hello with SQLite. Every arm is a process started with
// posix_spawn and waited for; the arms' repetitions are interleaved. The emulator is started
// once, before any arm runs, so `read` measures the CLI process and its requests alone. The
// processes' own CPU time (user and system, from wait4) is the counter `cpu_us`: it shows what
// the process does apart from waiting for a CPU or for the emulator on a loaded machine.
//
// The same file is the two hello programs, built with KL80X_BENCH_HELLO (and
// KL80X_BENCH_HELLO_SQLITE for the one that calls into SQLite, so that the link keeps it).
#if defined(KL80X_BENCH_HELLO)

#include <iostream>
#if defined(KL80X_BENCH_HELLO_SQLITE)
#include <sqlite3.h>
#endif

int main() {
#if defined(KL80X_BENCH_HELLO_SQLITE)
  std::cout << "hello, SQLite " << sqlite3_libversion() << "\n";
#else
  std::cout << "hello\n";
#endif
  return 0;
}

#else

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kl80x/test/emulator_process.h"
#include "kl80x/test/temp_dir.h"
#include "ratio_reporter.h"

namespace {

struct World {
  kl80x::test::TempDir root;
  kl80x::test::EmulatorProcess emulator{root.Path()};
  std::vector<std::string> environment;
};
World* g_world = nullptr;

// Runs `argv` to its end with its output thrown away and adds the CPU time it used to
// `cpuSeconds`; false unless it exits with 0.
bool RunOnce(const std::vector<std::string>& argv, double& cpuSeconds, std::string& error) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (const std::string& e : g_world->environment) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int started = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0 || pid <= 0) {
    error = argv[0] + ": cannot be started";
    return false;
  }
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0) {
  }
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  cpuSeconds += seconds(usage.ru_utime) + seconds(usage.ru_stime);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error = argv[0] + " " + (argv.size() > 1 ? argv[1] : "") + ": did not exit with 0";
    return false;
  }
  return true;
}

void Process(benchmark::State& state, const std::vector<std::string>& argv) {
  std::string error;
  double cpuSeconds = 0;
  for (auto _ : state) {
    if (!RunOnce(argv, cpuSeconds, error)) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
  state.counters["cpu_us"] =
      benchmark::Counter(cpuSeconds * 1e6, benchmark::Counter::kAvgIterations);
}

void BM_Hello(benchmark::State& state) {
  Process(state, {KL80X_BENCH_HELLO_PATH});
}
void BM_HelloSqlite(benchmark::State& state) {
  Process(state, {KL80X_BENCH_HELLO_SQLITE_PATH});
}
void BM_CliVersion(benchmark::State& state) {
  Process(state, {KL80X_CLI_PATH, "--version"});
}
void BM_CliRead(benchmark::State& state) {
  Process(state, {KL80X_CLI_PATH, "read", "--format", "hex"});
}

double Min(const std::vector<double>& v) {
  double m = v.front();
  for (double x : v) m = x < m ? x : m;
  return m;
}

// The system's one-minute load average, or -1 when it does not say.
double OneMinuteLoad() {
  double load[1] = {0};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

#define KL80X_PROCESS_ARM(fn)         \
  BENCHMARK(fn)                       \
      ->Iterations(40)                \
      ->Repetitions(15)               \
      ->ReportAggregatesOnly(true)    \
      ->ComputeStatistics("min", Min) \
      ->UseRealTime()                 \
      ->Unit(benchmark::kMicrosecond)

KL80X_PROCESS_ARM(BM_Hello);
KL80X_PROCESS_ARM(BM_HelloSqlite);
KL80X_PROCESS_ARM(BM_CliVersion);
KL80X_PROCESS_ARM(BM_CliRead);

}  // namespace

int main(int argc, char** argv) {
  World world;
  g_world = &world;
  // The emulator's bridge for read, and a private home and state for every arm alike.
  if (!world.emulator.Start({"--bridges", "1"})) return 1;
  const std::string& root = world.root.Path();
  world.environment = {"ZEBL_DEVICE_DIR=" + world.emulator.DeviceDir(), "HOME=" + root,
                       "XDG_STATE_HOME=" + root, "XDG_RUNTIME_DIR=" + root, "PATH=/usr/bin:/bin"};

  kl80x::bench::InitializeInterleaved(argc, argv);
  kl80x::bench::RatioReporter reporter;
  // On a shared machine the ratios mean little without the load they were taken at.
  const double loadBefore = OneMinuteLoad();
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("load average (1 min): %.2f before, %.2f after\n", loadBefore, OneMinuteLoad());
  for (const char* arm : {"BM_CliVersion", "BM_CliRead"}) {
    const std::string cli =
        std::string(arm) == "BM_CliVersion" ? "kl80x-cli --version" : "kl80x-cli read";
    kl80x::bench::PrintRatio(reporter, cli + " / hello with SQLite (target <= 1.5)", arm, 1,
                             "BM_HelloSqlite", 1);
    kl80x::bench::PrintRatio(reporter, cli + " / bare hello", arm, 1, "BM_Hello", 1);
    kl80x::bench::PrintRatio(reporter, cli + " / hello with SQLite", arm, 1, "BM_HelloSqlite", 1,
                             "cpu_us");
  }
  kl80x::bench::PrintRatio(reporter, "hello with SQLite / bare hello", "BM_HelloSqlite", 1,
                           "BM_Hello", 1);
  benchmark::Shutdown();
  world.emulator.Stop();
  return 0;
}

#endif
