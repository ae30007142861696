// SPDX-License-Identifier: MIT
// The library's cost over the wire: a full read cycle through the emulator beside the same
// number of bare request/reply round trips on a raw socket to the same emulator, and a refresh
// of the device list swept over 1, 8, 32, 128, 256 and 1024 emulated bridges. Repetitions are
// interleaved, and the ratios are printed at the end: the read cycle against the bare round
// trips, and each refresh's cost per bridge against the 1-bridge refresh's.
//
// A read cycle is XQ_Open (connect and greeting, DeviceInformation, the register read,
// DeviceDescriptor, ConfirmOpen), the three versions (firmware, driver, library: two requests),
// XQ_GetChipConfiguration and XQ_Release (a one-way close): eight exchanges with the emulator.
// The bare loop sends the same seven requests as raw frames plus, with argument 8, one Probe
// frame standing for the greeting, on one socket it keeps open. The bare read cycle makes the
// same connection as the library each time (socket, connect, the greeting, the seven requests,
// close) with nothing else: the read cycle is judged against it.
//
// One request: a ReadConfiguration frame (152 bytes in, 152 back) to the emulator on a raw
// socket, against the same bytes on a bare Unix-socket echo pair written here: a thread with
// blocking calls that reads the frame and writes a reply of the emulator's size at once. The
// ratio says what the emulator's serving loop adds to the kernel's own cost of the exchange.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "kl80x/bridgelib/xq.h"
#include "kl80x/log/format.h"
#include "kl80x/port/driver_functions.h"
#include "kl80x/port/emulated_port.h"
#include "kl80x/port/wire.h"
#include "kl80x/test/emulator_process.h"
#include "kl80x/test/temp_dir.h"
#include "ratio_reporter.h"

namespace {

namespace wire = kl80x::port::wire;
namespace fn = kl80x::port::fn;

bool Connect(int fd, const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

// An emulator process with `bridges` bridges in a directory of its own.
class Emulator {
 public:
  explicit Emulator(int bridges)
      : process_(root_.Path()),
        ready_(process_.Start({"--bridges", std::to_string(bridges)})),
        port_(kl80x::port::MakeEmulatedPort(
            {process_.DeviceDir(), std::chrono::milliseconds(5000)})) {}
  bool Ready() const { return ready_; }
  kl80x::port::DriverPort& Port() { return *port_; }
  std::string Bridge(int slot) const {
    return process_.ClassFolder() + "/" +
           wire::InterfaceEntryName(static_cast<std::uint32_t>(slot),
                                    1001 + static_cast<std::uint32_t>(slot));
  }

 private:
  kl80x::test::TempDir root_;
  kl80x::test::EmulatorProcess process_;
  bool ready_;
  std::unique_ptr<kl80x::port::DriverPort> port_;
};

constexpr int kSweep[] = {1, 8, 32, 128, 256, 1024};
Emulator* g_one = nullptr;
std::map<int, Emulator*> g_sweep;  // by bridge count

void BM_ReadCycle(benchmark::State& state) {
  kl80x::port::SetActivePort(&g_one->Port());
  for (auto _ : state) {
    kl80x::DeviceHandle h = nullptr;
    std::uint32_t firmware = 0, driver = 0, library = 0;
    kl80x::ChipConfiguration record;
    const bool ok = kl80x::XQ_Open(kl80x::PositionArgument(0), kl80x::OpenByIndex, &h) == 0 &&
                    kl80x::XQ_GetFirmwareVersion(h, &firmware) == 0 &&
                    kl80x::XQ_GetDriverVersion(h, &driver) == 0 &&
                    kl80x::XQ_GetLibraryVersion(&library) == 0 &&
                    kl80x::XQ_GetChipConfiguration(h, &record) == 0 && kl80x::XQ_Release(h) == 0;
    if (!ok) {
      state.SkipWithError("read cycle failed");
      break;
    }
    benchmark::DoNotOptimize(record);
  }
  kl80x::port::SetActivePort(nullptr);
}

// One frame out, one frame back, with plain blocking calls.
bool RoundTrip(int fd, std::vector<std::uint8_t>& frame, std::vector<std::uint8_t>& reply) {
  if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()))
    return false;
  std::size_t got = 0;
  std::size_t want = wire::kHeaderSize;
  while (got < want) {
    const ssize_t r = ::recv(fd, reply.data() + got, reply.size() - got, 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
    if (got >= wire::kHeaderSize) want = wire::kHeaderSize + wire::GetU32(&reply[24]);
  }
  return wire::GetU32(&reply[12]) == 0;
}

std::vector<std::uint8_t> Frame(std::uint32_t function, std::vector<std::uint8_t> in,
                                std::uint32_t outSize) {
  const wire::HeaderBytes h = wire::Encode(wire::MakeRequest(
      1, kl80x::port::DriverCode(function), static_cast<std::uint32_t>(in.size()), outSize));
  std::vector<std::uint8_t> f(wire::kHeaderSize + in.size());
  for (std::size_t i = 0; i < h.size(); ++i) f[i] = h[i];
  for (std::size_t i = 0; i < in.size(); ++i) f[wire::kHeaderSize + i] = in[i];
  return f;
}

std::vector<std::uint8_t> Setup(std::uint8_t request, std::uint16_t value, std::uint16_t index,
                                std::size_t area) {
  std::vector<std::uint8_t> b(8 + area + 2, 0);
  b[0] = 0xC0;
  b[1] = request;
  wire::PutU16(&b[2], value);
  wire::PutU16(&b[4], index);
  wire::PutU16(&b[6], 4);
  return b;
}

// The seven I/O-control requests of a read cycle, as raw frames.
std::vector<std::vector<std::uint8_t>> ReadCycleFrames() {
  std::vector<std::uint8_t> info(96, 0);
  info[0] = 17;
  return {
      Frame(fn::DeviceInformation, info, 96),
      Frame(fn::ControlRequest, Setup(3, 0x0001, 0x8400, 512), 522),
      Frame(fn::DeviceDescriptor, std::vector<std::uint8_t>(18, 0), 18),
      Frame(fn::ConfirmOpen, {}, 0),
      Frame(fn::ControlRequest, Setup(0xF1, 0, 0, 4), 14),
      Frame(fn::DriverVersion, {}, 4),
      Frame(fn::ReadConfiguration, std::vector<std::uint8_t>(152, 0), 152),
  };
}

void BM_BareReadCycle(benchmark::State& state) {
  std::vector<std::vector<std::uint8_t>> frames = ReadCycleFrames();
  std::vector<std::uint8_t> reply(wire::kHeaderSize + wire::kMaxBufferSize);
  const std::string path = g_one->Bridge(0);
  for (auto _ : state) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = fd >= 0 && Connect(fd, path) &&
              ::recv(fd, reply.data(), wire::kHeaderSize, MSG_WAITALL) ==
                  static_cast<ssize_t>(wire::kHeaderSize);
    for (auto& f : frames) ok = ok && RoundTrip(fd, f, reply);
    if (fd >= 0) ::close(fd);
    if (!ok) {
      state.SkipWithError("bare read cycle failed");
      break;
    }
  }
  state.counters["round_trips"] = static_cast<double>(frames.size() + 1);
}

void BM_BareRoundTrips(benchmark::State& state) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::vector<std::uint8_t> reply(wire::kHeaderSize + wire::kMaxBufferSize);
  if (!Connect(fd, g_one->Bridge(0)) || ::recv(fd, reply.data(), wire::kHeaderSize, MSG_WAITALL) !=
                                            static_cast<ssize_t>(wire::kHeaderSize)) {
    state.SkipWithError("cannot reach the bridge");
    ::close(fd);
    return;
  }
  std::vector<std::vector<std::uint8_t>> frames = ReadCycleFrames();
  // Arg 8: one Probe frame more, standing for the connect and greeting; arg 7: the seven
  // I/O-control requests alone.
  if (state.range(0) == 8)
    frames.insert(frames.begin(), Frame(fn::Probe, std::vector<std::uint8_t>(4, 0), 4));
  for (auto _ : state) {
    for (auto& f : frames) {
      if (!RoundTrip(fd, f, reply)) {
        state.SkipWithError("round trip failed");
        break;
      }
    }
  }
  state.counters["round_trips"] = static_cast<double>(frames.size());
  ::close(fd);
}

// The frame and reply of one request: ReadConfiguration, 152 bytes each way.
std::vector<std::uint8_t> OneRequest() {
  return Frame(fn::ReadConfiguration, std::vector<std::uint8_t>(152, 0), 152);
}

void BM_EmulatorRequest(benchmark::State& state) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::vector<std::uint8_t> reply(wire::kHeaderSize + wire::kMaxBufferSize);
  if (!Connect(fd, g_one->Bridge(0)) || ::recv(fd, reply.data(), wire::kHeaderSize, MSG_WAITALL) !=
                                            static_cast<ssize_t>(wire::kHeaderSize)) {
    state.SkipWithError("cannot reach the bridge");
    ::close(fd);
    return;
  }
  std::vector<std::uint8_t> frame = OneRequest();
  for (auto _ : state) {
    if (!RoundTrip(fd, frame, reply)) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  ::close(fd);
}

// The anchor: the same exchange with nothing but the kernel between the two ends. The far end
// reads a whole frame with blocking calls and answers it with a reply header and as many bytes
// as it asked for.
class EchoPair {
 public:
  EchoPair() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) fds_[0] = fds_[1] = -1;
    if (fds_[1] >= 0) thread_ = std::thread([this] { Serve(); });
  }
  ~EchoPair() {
    if (fds_[0] >= 0) ::shutdown(fds_[0], SHUT_RDWR);  // the far end's read returns 0
    if (thread_.joinable()) thread_.join();
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  EchoPair(const EchoPair&) = delete;
  EchoPair& operator=(const EchoPair&) = delete;
  int Near() const { return fds_[0]; }

 private:
  void Serve() {
    std::vector<std::uint8_t> in(wire::kHeaderSize + wire::kMaxBufferSize);
    std::vector<std::uint8_t> out(wire::kHeaderSize + wire::kMaxBufferSize, 0);
    for (;;) {
      std::size_t got = 0;
      std::size_t want = wire::kHeaderSize;
      std::optional<wire::FrameHeader> h;
      while (got < want) {
        const ssize_t r = ::recv(fds_[1], in.data() + got, in.size() - got, 0);
        if (r <= 0) return;
        got += static_cast<std::size_t>(r);
        if (!h && got >= wire::kHeaderSize) {
          h = wire::Decode(
              std::span<const std::uint8_t, wire::kHeaderSize>(in.data(), wire::kHeaderSize));
          if (!h) return;
          want = wire::kHeaderSize + h->payloadLength;
        }
      }
      const wire::HeaderBytes head = wire::Encode(wire::MakeReply(h->sequence, 0, h->outSize));
      std::copy(head.begin(), head.end(), out.begin());
      const std::size_t size = wire::kHeaderSize + h->outSize;
      if (::send(fds_[1], out.data(), size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) return;
    }
  }

  int fds_[2] = {-1, -1};
  std::thread thread_;
};

void BM_EchoPairRequest(benchmark::State& state) {
  EchoPair pair;
  std::vector<std::uint8_t> reply(wire::kHeaderSize + wire::kMaxBufferSize);
  std::vector<std::uint8_t> frame = OneRequest();
  if (pair.Near() < 0) {
    state.SkipWithError("no socket pair");
    return;
  }
  for (auto _ : state) {
    if (!RoundTrip(pair.Near(), frame, reply)) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
}

void BM_RefreshDeviceList(benchmark::State& state) {
  const auto bridges = static_cast<std::uint32_t>(state.range(0));
  kl80x::port::SetActivePort(&g_sweep.at(static_cast<int>(bridges))->Port());
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::uint32_t count = 0;
    if (kl80x::XQ_RefreshDeviceList(&count) != 0 || count != bridges) {
      state.SkipWithError("refresh failed");
      break;
    }
  }
  // Elapsed time per bridge, in seconds (a rate counter would divide CPU time).
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.counters["per_bridge"] =
      elapsed /
      (static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations())) * bridges);
  kl80x::port::SetActivePort(nullptr);
}

double Min(const std::vector<double>& v) {
  return *std::min_element(v.begin(), v.end());
}

// Other work on the machine only ever adds time: the fastest repetition is the steadiest figure,
// the median the typical one.
#define KL80X_EMU_BENCH(fn)           \
  BENCHMARK(fn)                       \
      ->Repetitions(5)                \
      ->ReportAggregatesOnly(true)    \
      ->ComputeStatistics("min", Min) \
      ->Unit(benchmark::kMicrosecond)
KL80X_EMU_BENCH(BM_ReadCycle);
KL80X_EMU_BENCH(BM_BareReadCycle);
KL80X_EMU_BENCH(BM_BareRoundTrips)->Arg(8)->Arg(7);
// A single request is short: more repetitions, so that the median stands above the machine's
// noise.
KL80X_EMU_BENCH(BM_EmulatorRequest)->Repetitions(15);
KL80X_EMU_BENCH(BM_EchoPairRequest)->Repetitions(15);
KL80X_EMU_BENCH(BM_RefreshDeviceList)->Arg(1)->Arg(8)->Arg(32)->Arg(128)->Arg(256)->Arg(1024);

}  // namespace

int main(int argc, char** argv) {
  kl80x::bench::InitializeInterleaved(argc, argv);
  Emulator one(1);
  std::vector<std::unique_ptr<Emulator>> sweep;
  for (int bridges : kSweep) {
    sweep.push_back(std::make_unique<Emulator>(bridges));
    g_sweep[bridges] = sweep.back().get();
  }
  const bool ready = one.Ready() && std::all_of(sweep.begin(), sweep.end(),
                                                [](const auto& e) { return e->Ready(); });
  if (!ready) {
    std::fputs("kl80x_bench_emulator: the emulator did not start\n", stderr);
    return 1;
  }
  g_one = &one;
  kl80x::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  kl80x::bench::PrintRatio(reporter, "read cycle / bare read cycle with its connect",
                           "BM_ReadCycle", 1, "BM_BareReadCycle", 1);
  kl80x::bench::PrintRatio(reporter, "BM_ReadCycle / BM_BareRoundTrips/8", "BM_ReadCycle", 1,
                           "BM_BareRoundTrips/8", 1);
  kl80x::bench::PrintRatio(reporter, "one emulator request / echo pair", "BM_EmulatorRequest", 1,
                           "BM_EchoPairRequest", 1);
  for (int bridges : kSweep) {
    if (bridges == 1) continue;
    kl80x::bench::PrintRatio(
        reporter, kl80x::Format("refresh per bridge, %d bridges / 1 bridge", bridges),
        "BM_RefreshDeviceList/" + std::to_string(bridges), bridges, "BM_RefreshDeviceList/1", 1);
  }
  kl80x::bench::PrintRatio(reporter, "refresh per bridge, 1024 bridges / 8 bridges",
                           "BM_RefreshDeviceList/1024", 1024, "BM_RefreshDeviceList/8", 8);
  benchmark::Shutdown();
  return 0;
}
