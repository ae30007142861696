// SPDX-License-Identifier: MIT
// kl80x-cli's costs through the emulator: a read of one bridge (the window's read rule, one
// attempt when nothing fails), one write cycle and one read cycle of the library alone, and the
// whole verified write (read, validation, backup, write, the wait for the restart, read-back,
// compare) beside the emulator's restart time, both as set and as each write saw it (from the end
// of the write request until the bridge was back). The verified write may exceed the restart time
// by at most 1.5 times the cost of one write cycle plus one read cycle.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "kl80x/bridgelib/xq.h"
#include "kl80x/cli/bridges.h"
#include "kl80x/cli/verified_write.h"
#include "kl80x/port/emulated_port.h"
#include "kl80x/port/wire.h"
#include "kl80x/session/sleeper.h"
#include "kl80x/test/emulator_process.h"
#include "kl80x/test/scoped_env.h"
#include "kl80x/test/temp_dir.h"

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

// Open, read, release: the library's read cycle.
void BM_ReadCycle(benchmark::State& state) {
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
void BM_WriteCycle(benchmark::State& state) {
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

void BM_VerifiedWrite(benchmark::State& state) {
  int n = 0;
  double restartUs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    WaitForBridge();
    kl80x::cli::WriteRequest request;
    request.record = WithSerial(n++);
    request.backup = state.range(0) != 0;
    state.ResumeTiming();
    const kl80x::cli::WriteResult result = kl80x::cli::VerifiedWrite(request);
    if (result.outcome != kl80x::cli::WriteOutcome::Verified) {
      state.SkipWithError(result.error.c_str());
      break;
    }
    restartUs += static_cast<double>(result.restartTime.count());
  }
  // The emulator's restart as the writes saw it, beside the time it is set to: the write's own
  // cost is the total less this.
  state.counters["restart_set_ms"] = kRestartMs;
  state.counters["restart_seen_ms"] =
      benchmark::Counter(restartUs / 1000.0, benchmark::Counter::kAvgIterations);
}

// The whole verified write of a bridge that restarts in 0 ms: read, backup, write, the wait
// for the restart, read-back and compare, on one bridge named by its path.
void BM_VerifiedWriteRestart0(benchmark::State& state) {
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

BENCHMARK(BM_CliRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadCycle)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteCycle)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_VerifiedWrite)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("backup")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);
BENCHMARK(BM_VerifiedWriteRestart0)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("backup")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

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
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  emulator.Stop();
  quick.Stop();
  return 0;
}
