// SPDX-License-Identifier: MIT
// The device access library on the in-process fake port: the calls of one read session, and a
// refresh of the device list with many bridges attached. Named apart from the same work through
// the emulator (kl80x_bench_emulator).
#include <benchmark/benchmark.h>

#include "kl80x/bridgelib/xq.h"
#include "kl80x/port/fake_port.h"

namespace {

using namespace kl80x;

// Open the first bridge, ask the three versions, read the record, release.
void BM_FakePortReadCycle(benchmark::State& state) {
  port::FakePort fake;
  port::FakeDevice device;
  device.stored = Serialize(DefaultConfiguration());
  fake.AddDevice(device);
  port::SetActivePort(&fake);
  for (auto _ : state) {
    DeviceHandle handle = nullptr;
    if (XQ_Open(PositionArgument(0), OpenByIndex, &handle) != status::Ok) {
      state.SkipWithError("open failed");
      break;
    }
    std::uint32_t firmware = 0, driver = 0, library = 0;
    XQ_GetFirmwareVersion(handle, &firmware);
    XQ_GetDriverVersion(handle, &driver);
    XQ_GetLibraryVersion(&library);
    ChipConfiguration record{};
    const BridgeStatus got = XQ_GetChipConfiguration(handle, &record);
    XQ_Release(handle);
    if (got != status::Ok) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(record);
    fake.ClearRequests();  // the fake's log would otherwise grow without end
  }
  port::SetActivePort(nullptr);
}
BENCHMARK(BM_FakePortReadCycle);

void BM_FakePortRefreshDeviceList(benchmark::State& state) {
  port::FakePort fake;
  const auto devices = static_cast<int>(state.range(0));
  for (int i = 0; i < devices; ++i) fake.AddDevice();
  port::SetActivePort(&fake);
  for (auto _ : state) {
    std::uint32_t count = 0;
    if (XQ_RefreshDeviceList(&count) != status::Ok ||
        count != static_cast<std::uint32_t>(devices)) {
      state.SkipWithError("refresh failed");
      break;
    }
    benchmark::DoNotOptimize(count);
    fake.ClearRequests();
  }
  state.SetItemsProcessed(state.iterations() * devices);
  port::SetActivePort(nullptr);
}
BENCHMARK(BM_FakePortRefreshDeviceList)->Arg(32);

}  // namespace
