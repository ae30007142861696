// SPDX-License-Identifier: MIT
// kl80x-cli's costs through the emulator: a read of one bridge (the window's read rule, one
// attempt when nothing fails), one open-write-release and one open-read-release of the library
// alone, and the whole verified write (read, validation, backup, write, the wait for the restart,
// read-back, compare) beside the emulator's restart time, both as set and as each write saw it
// (from the end of the write request until the bridge was back). Repetitions are interleaved; at
// the end the verified write less the restart is printed with its parts, and less the
// open-write-release too: the emulated chip's flash write (the emulator writes its flash file
// before it answers) is inside the write request; its flush to the disk runs during the restart,
// which ends only once the flush is done.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kl80x/bridgelib/xq.h"
#include "kl80x/cli/bridges.h"
#include "kl80x/cli/verified_write.h"
#include "kl80x/port/emulated_port.h"
#include "kl80x/port/wire.h"
#include "kl80x/session/sleeper.h"
#include "kl80x/test/emulator_process.h"
#include "kl80x/test/scoped_env.h"
#include "kl80x/test/temp_dir.h"
#include "ratio_reporter.h"

namespace {

constexpr int kRestartMs = 800;

kl80x::test::TempDir* g_root = nullptr;
kl80x::test::EmulatorProcess* g_emulator = nullptr;
// A second emulator whose bridge restarts at once: the verified write's own cost, reached by
// its device path.
kl80x::test::EmulatorProcess* g_quick = nullptr;
std::string g_quickPath;

bool BridgePresent() {
  std::uint32_t count = 0;
  return kl80x::XQ_QueryDevices(&count, nullptr, kl80x::QueryCount) == 0 && count > 0;
}

void WaitForBridge() {
  while (!BridgePresent()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

kl80x::ChipConfiguration WithSerial(int n) {
  kl80x::ChipConfiguration r = kl80x::DefaultConfiguration();
  const std::u16string serial = u"BENCH" + std::u16string(1, static_cast<char16_t>(u'0' + n % 10));
  kl80x::BuildStringDescriptors(r, u"TORV", u"TORV SuperSpeed-FIFO Bridge", serial);
  return r;
}

void BM_CliRead(benchmark::State& state) {
  WaitForBridge();
  kl80x::RealSleeper sleeper;
  for (auto _ : state) {
    kl80x::ChipConfiguration record;
    kl80x::cli::OpenBridge bridge;
    std::string error;
    if (!kl80x::cli::ReadWithRetry({}, 0, record, sleeper, error, bridge)) {
      state.SkipWithError(error.c_str());
      break;
    }
    benchmark::DoNotOptimize(record);
  }
}

// Open, read the record, release (the versions are not asked: kl80x_bench_emulator's
// BM_ReadCycle does that).
void BM_OpenReadRelease(benchmark::State& state) {
  WaitForBridge();
  for (auto _ : state) {
    kl80x::DeviceHandle h = nullptr;
    kl80x::ChipConfiguration record;
    const bool ok = kl80x::XQ_Open(kl80x::PositionArgument(0), kl80x::OpenByIndex, &h) == 0 &&
                    kl80x::XQ_GetChipConfiguration(h, &record) == 0;
    kl80x::XQ_Release(h);
    if (!ok) {
      state.SkipWithError("read cycle failed");
      break;
    }
  }
}

// Open, write, release; the restart that follows is not timed.
void BM_OpenWriteRelease(benchmark::State& state) {
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    WaitForBridge();
    kl80x::ChipConfiguration record = WithSerial(n++);
    state.ResumeTiming();
    kl80x::DeviceHandle h = nullptr;
    const bool ok = kl80x::XQ_Open(kl80x::PositionArgument(0), kl80x::OpenByIndex, &h) == 0 &&
                    kl80x::XQ_SetChipConfiguration(h, &record) == 0;
    kl80x::XQ_Release(h);
    if (!ok) {
      state.SkipWithError("write cycle failed");
      break;
    }
  }
}

// Where one verified write's time goes, summed over the iterations: from the start to the write
// request (the read, and the backup), the write request (the emulated chip writes its flash file),
// from its answer until the bridge is open again (the restart, and the wait seeing it back), and
// the read-back with the compare.
struct Phases {
  double beforeWrite = 0, write = 0, back = 0, verify = 0;
};

void BM_VerifiedWrite(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const auto ms = [](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
  };
  int n = 0;
  double restartUs = 0;
  Phases sum;
  for (auto _ : state) {
    state.PauseTiming();
    WaitForBridge();
    kl80x::cli::WriteRequest request;
    request.record = WithSerial(n++);
    request.backup = state.range(0) != 0;
    Clock::time_point at[3] = {};
    request.phase = [&at](kl80x::cli::WritePhase p) { at[static_cast<int>(p)] = Clock::now(); };
    state.ResumeTiming();
    const auto start = Clock::now();
    const kl80x::cli::WriteResult result = kl80x::cli::VerifiedWrite(request);
    const auto end = Clock::now();
    if (result.outcome != kl80x::cli::WriteOutcome::Verified) {
      state.SkipWithError(result.error.c_str());
      break;
    }
    restartUs += static_cast<double>(result.restartTime.count());
    sum.beforeWrite += ms(at[0] - start);
    sum.write += ms(at[1] - at[0]);
    sum.back += ms(at[2] - at[1]);
    sum.verify += ms(end - at[2]);
  }
  // The emulator's restart as the writes saw it, beside the time it is set to: the write's own
  // cost is the total less this.
  state.counters["restart_set_ms"] = kRestartMs;
  state.counters["restart_seen_ms"] =
      benchmark::Counter(restartUs / 1000.0, benchmark::Counter::kAvgIterations);
  const auto average = [](double v) {
    return benchmark::Counter(v, benchmark::Counter::kAvgIterations);
  };
  state.counters["to_write_ms"] = average(sum.beforeWrite);
  state.counters["write_ms"] = average(sum.write);
  state.counters["back_ms"] = average(sum.back);
  state.counters["verify_ms"] = average(sum.verify);
}

// The whole verified write of a bridge that restarts in 0 ms: read, backup, write, the wait
// for the restart, read-back and compare, on one bridge named by its path.
void BM_VerifiedWriteRestart0(benchmark::State& state) {
  // The library watches the folder of the emulator it is pointed at, as a station's would.
  const kl80x::test::ScopedEnv deviceDir("ZEBL_DEVICE_DIR", g_quick->DeviceDir().c_str());
  int n = 0;
  for (auto _ : state) {
    kl80x::cli::WriteRequest request;
    request.path = g_quickPath;
    request.instance = 1001;
    request.record = WithSerial(n++);
    request.backup = state.range(0) != 0;
    const kl80x::cli::WriteResult result = kl80x::cli::VerifiedWrite(request);
    if (result.outcome != kl80x::cli::WriteOutcome::Verified) {
      state.SkipWithError(result.error.c_str());
      break;
    }
  }
}

double Min(const std::vector<double>& v) {
  return *std::min_element(v.begin(), v.end());
}

// Other work on the machine only ever adds time: the fastest repetition is the steadiest figure,
// the median the typical one.
#define KL80X_CLI_BENCH(fn)           \
  BENCHMARK(fn)                       \
      ->Repetitions(5)                \
      ->ReportAggregatesOnly(true)    \
      ->ComputeStatistics("min", Min) \
      ->Unit(benchmark::kMillisecond)
KL80X_CLI_BENCH(BM_CliRead);
KL80X_CLI_BENCH(BM_OpenReadRelease);
KL80X_CLI_BENCH(BM_OpenWriteRelease)->Iterations(4);
KL80X_CLI_BENCH(BM_VerifiedWrite)->Arg(1)->Arg(0)->ArgName("backup")->Iterations(4);
KL80X_CLI_BENCH(BM_VerifiedWriteRestart0)->Arg(1)->Arg(0)->ArgName("backup")->Iterations(20);

// What a verified write costs beyond the restart, for the median and the fastest repetition,
// beside the restart as set and as seen; then where it went (each part's own median or fastest,
// so the parts need not add up to the whole).
void PrintBeyondRestart(const kl80x::bench::RatioReporter& reporter) {
  for (const char* arm : {"BM_VerifiedWrite/backup:0", "BM_VerifiedWrite/backup:1"}) {
    for (const char* stat : {"median", "min"}) {
      const double total = reporter.Figure(arm, stat);
      if (total <= 0) continue;
      const auto part = [&](const char* counter) { return reporter.Figure(arm, stat, 1, counter); };
      const double write = reporter.Figure("BM_OpenWriteRelease", stat);
      std::printf(
          "%s (%s): verified write - restart %.2f ms (restart %d ms as set, %.2f ms as seen); "
          "less one open-write-release too %.2f ms\n"
          "  parts: to the write request (read%s) %.2f ms, the write request (the chip writes its "
          "flash file) %.2f ms, back beyond the restart as set %.2f ms, read-back %.2f ms\n",
          arm, stat, total - kRestartMs, kRestartMs, part("restart_seen_ms"),
          total - kRestartMs - write, std::string(arm).back() == '1' ? ", backup" : "",
          part("to_write_ms"), part("write_ms"), part("back_ms") - kRestartMs, part("verify_ms"));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  kl80x::test::TempDir root;
  kl80x::test::EmulatorProcess emulator(root.Path());
  if (!emulator.Start({"--bridges", "1", "--restart-ms", std::to_string(kRestartMs)})) return 1;
  kl80x::test::TempDir quickRoot;
  kl80x::test::EmulatorProcess quick(quickRoot.Path());
  if (!quick.Start({"--bridges", "1", "--restart-ms", "0"})) return 1;
  g_quickPath = quick.ClassFolder() + "/" + kl80x::port::wire::InterfaceEntryName(0, 1001);
  g_root = &root;
  g_emulator = &emulator;
  g_quick = &quick;
  // The library's default port finds the emulator by the device directory; backups go to the
  // private state folder.
  const kl80x::test::ScopedEnv deviceDir("ZEBL_DEVICE_DIR", emulator.DeviceDir().c_str());
  const kl80x::test::ScopedEnv stateHome("XDG_STATE_HOME", (root.Path() + "/xdg-state").c_str());
  kl80x::bench::InitializeInterleaved(argc, argv);
  kl80x::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintBeyondRestart(reporter);
  benchmark::Shutdown();
  emulator.Stop();
  quick.Stop();
  return 0;
}
