// SPDX-License-Identifier: MIT
// kl80x-soak: write, read and erase cycles through the library and the session against a real
// emulator process, while a second thread injects faults through the emulator's control
// commands. After every operation the invariants are checked:
//  - a write or erase reported as done stored exactly that record (compared with `ctl dump`);
//  - a failed write or erase left the old record or, where the fault struck after the chip had
//    taken the record (the reply lost on its way back), the new one: never anything else;
//  - a read reported as done returned what the firmware runs for the stored record;
//  - no operation outlived its time bound;
//  - descriptors and memory of this process are as flat at the end as after the first cycles.
// Exits 1 on any anomaly, printing the seed that reproduces the run.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "fault_injector.h"
#include "kl80x/config/chip_configuration.h"
#include "kl80x/config/power_up_rules.h"
#include "kl80x/session/session.h"
#include "kl80x/test/emulator_process.h"
#include "kl80x/test/scoped_env.h"
#include "kl80x/test/temp_dir.h"

namespace {

using namespace kl80x;
using Clock = std::chrono::steady_clock;

struct Settings {
  std::uint64_t cycles = 300;
  std::uint64_t seed = 0;
  bool seedGiven = false;
  std::uint32_t restartMs = 20;
  std::uint32_t maxGapMs = 2000;
  std::uint32_t replyTimeoutMs = 1000;
  // Every fault kind must get through: the run goes on past `cycles` until each has (for at
  // most ten times as many cycles), and a kind still without one is an anomaly.
  bool everyKind = false;
};

void Usage() {
  std::puts(
      "usage: kl80x-soak [--cycles N] [--seed S] [--restart-ms MS] [--fault-gap-ms MS]\n"
      "                  [--reply-timeout-ms MS] [--every-fault-kind]\n"
      "Runs N cycles of write, read and erase against a private emulator process while faults\n"
      "are injected every 0 to MS milliseconds (default 2000); prints a summary and exits 1 on\n"
      "any anomaly, with the seed that reproduces the run. With --every-fault-kind the run goes\n"
      "on past N until every kind of fault has been injected (at most 10 N cycles), and a kind\n"
      "still without one is an anomaly.");
}

bool ParseArgs(int argc, char** argv, Settings& s) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      Usage();
      std::exit(0);
    }
    if (a == "--every-fault-kind") {
      s.everyKind = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(argv[++i], &end, 10);
    if (end == argv[i] || *end != '\0') return false;
    if (a == "--cycles") {
      s.cycles = v;
    } else if (a == "--seed") {
      s.seed = v;
      s.seedGiven = true;
    } else if (a == "--restart-ms" && v <= 60000) {
      s.restartMs = static_cast<std::uint32_t>(v);
    } else if (a == "--fault-gap-ms" && v > 0 && v <= 600000) {
      s.maxGapMs = static_cast<std::uint32_t>(v);
    } else if (a == "--reply-timeout-ms" && v > 0 && v <= 5000) {
      s.replyTimeoutMs = static_cast<std::uint32_t>(v);
    } else {
      return false;
    }
  }
  return true;
}

std::size_t OpenDescriptors() {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

std::size_t ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// The stored record as `ctl dump` shows it.
std::optional<ChipConfigurationBytes> Dump(const test::EmulatorProcess& emulator) {
  const test::CommandResult r = emulator.Ctl({"dump", "0"});
  if (r.exitCode != 0) return std::nullopt;
  std::string digits;
  for (char c : r.out) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  if (digits.size() != 2 * kChipConfigurationSize) return std::nullopt;
  ChipConfigurationBytes b{};
  for (std::size_t i = 0; i < b.size(); ++i)
    b[i] = static_cast<std::uint8_t>(std::stoul(digits.substr(2 * i, 2), nullptr, 16));
  return b;
}

// What ReadConfiguration returns for a stored record on a KL801 without GPIO input: the record
// itself when the firmware runs it (CUSTOM), else its default (validity Invalid).
ChipConfiguration Expected(const ChipConfigurationBytes& stored) {
  ChipConfiguration r = Deserialize(stored);
  if (!CheckPowerUpRules(r)) {
    r.FlashEEPROMDetection = kCustomConfigUsed;
    return r;
  }
  ChipConfiguration d = DefaultConfiguration();
  d.FlashEEPROMDetection = kCustomConfigInvalid;
  return d;
}

// A record the firmware runs, different in most fields from one cycle to the next.
ChipConfiguration RandomRecord(std::mt19937_64& random) {
  const auto pick = [&](unsigned n) {
    return static_cast<unsigned>(std::uniform_int_distribution<unsigned>(0, n - 1)(random));
  };
  ChipConfiguration r = DefaultConfiguration();
  std::u16string serial;
  const std::size_t length = 1 + pick(15);
  for (std::size_t i = 0; i < length; ++i) {
    static constexpr char16_t kChars[] =
        u"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    serial.push_back(kChars[pick(62)]);
  }
  BuildStringDescriptors(r, u"SOAK", u"Soak Bridge", serial);
  r.bInterval = static_cast<std::uint8_t>(1 + pick(16));
  r.PowerConsumption = static_cast<std::uint16_t>(pick(901));
  r.PowerAttributes = static_cast<std::uint8_t>(0x80 | (pick(4) << 5));
  r.FIFOClock = static_cast<std::uint8_t>(pick(2));
  r.FIFOMode = 1;
  r.ChannelConfig = static_cast<std::uint8_t>(pick(5));
  r.MSIOControl = kMSIOControlFixedBits | pick(4) | pick(4) << 4;
  r.GPIOControl = pick(4) << 8 | pick(4) << 10;
  return r;
}

// Waits, bounded, until bridge 0 is back after a restart, so that the next cycle finds it unless
// a fault keeps it away.
void WaitUntilPresent(const test::EmulatorProcess& emulator) {
  const auto until = Clock::now() + std::chrono::seconds(3);
  while (Clock::now() < until) {
    const test::CommandResult r = emulator.Ctl({"list"});
    if (r.exitCode == 0 && r.out.rfind("0 present", 0) == 0) return;
    ::usleep(5000);
  }
}

struct Summary {
  std::uint64_t cycles = 0, successes = 0, failures = 0, failedButStored = 0, anomalies = 0;
  Clock::duration longest{};
  const char* longestOp = "";
};

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  if (!ParseArgs(argc, argv, s)) {
    Usage();
    return 2;
  }
  if (!s.seedGiven) s.seed = std::random_device{}() ^ (std::uint64_t{std::random_device{}()} << 32);
  std::printf("kl80x-soak: seed %llu, %llu cycles, faults every 0 to %u ms\n",
              static_cast<unsigned long long>(s.seed), static_cast<unsigned long long>(s.cycles),
              s.maxGapMs);
  std::fflush(stdout);

  test::TempDir root;
  test::EmulatorProcess emulator(root.Path());
  const test::ScopedEnv device("ZEBL_DEVICE_DIR", emulator.DeviceDir().c_str());
  const std::string timeout = std::to_string(s.replyTimeoutMs);
  const test::ScopedEnv reply("ZEBL_REPLY_TIMEOUT_MS", timeout.c_str());
  if (!emulator.Start({"--restart-ms", std::to_string(s.restartMs)})) {
    std::fprintf(stderr, "kl80x-soak: the emulator did not start\n");
    return 1;
  }
  // An operation makes at most a dozen driver requests, each bounded by the reply time-out.
  const auto bound = std::chrono::milliseconds(20 * s.replyTimeoutMs + 5000);

  std::mt19937_64 random(s.seed);
  soak::FaultInjector faults(emulator.DeviceDir(), s.seed + 1,
                             std::chrono::milliseconds(s.maxGapMs));
  Summary sum;
  std::size_t fdStart = 0, rssStart = 0;
  const auto anomaly = [&](std::uint64_t cycle, const char* what) {
    ++sum.anomalies;
    std::fprintf(stderr, "kl80x-soak: cycle %llu: %s\n", static_cast<unsigned long long>(cycle),
                 what);
  };

  std::optional<ChipConfigurationBytes> stored = Dump(emulator);
  std::optional<ChipConfigurationBytes> pending;  // a failed write's record that may yet land
  if (!stored) {
    std::fprintf(stderr, "kl80x-soak: ctl dump failed\n");
    return 1;
  }
  faults.Start();
  const auto moreCycles = [&](std::uint64_t cycle) {
    if (cycle <= s.cycles) return true;
    return s.everyKind && cycle <= 10 * s.cycles && !faults.EveryKindInjected();
  };
  for (std::uint64_t cycle = 1; moreCycles(cycle); ++cycle) {
    const int op = static_cast<int>((cycle - 1) % 3);  // write, read, erase
    static constexpr const char* kOps[] = {"write", "read", "erase"};
    ChipConfiguration record = RandomRecord(random);
    const ChipConfigurationBytes sent = Serialize(record);
    ChipConfiguration read;
    ZeroFill(read);
    std::atomic<std::uint32_t> firmware{0};

    const auto began = Clock::now();
    bool ok = false;
    if (op == 0) ok = WriteConfigureSettings(&record);
    if (op == 1) ok = ReadConfigureSettings(&read, firmware);
    if (op == 2) ok = WriteConfigureSettings(nullptr);
    const auto took = Clock::now() - began;
    if (took > sum.longest) {
      sum.longest = took;
      sum.longestOp = kOps[op];
    }
    if (took > bound) anomaly(cycle, "an operation outlived its time bound");

    const std::optional<ChipConfigurationBytes> now = Dump(emulator);
    if (!now) {
      anomaly(cycle, "ctl dump failed");
      continue;
    }
    // A failed write whose request the emulator held back may still land later, once its reply
    // can no longer reach anyone: from then on that record is as good as the old one.
    if (*now != *stored && pending && *now == *pending) {
      ++sum.failedButStored;
      stored = now;
    }
    pending.reset();
    const ChipConfigurationBytes wanted = op == 0 ? sent : ChipConfigurationBytes{};
    if (op == 1) {
      if (*now != *stored) anomaly(cycle, "a read changed the stored record");
      if (ok && read != Expected(*now))
        anomaly(cycle, "a read returned something other than what the firmware runs");
    } else if (ok) {
      if (*now != wanted) anomaly(cycle, "a reported success did not store the record written");
    } else if (*now == wanted && *now != *stored) {
      ++sum.failedButStored;  // the fault struck after the chip had taken the record
    } else if (*now != *stored) {
      anomaly(cycle, "a failed write left neither the old nor the new record");
    } else {
      pending = wanted;
    }
    if (op != 1) WaitUntilPresent(emulator);
    ok ? ++sum.successes : ++sum.failures;
    stored = now;
    sum.cycles = cycle;
    if (cycle == std::min<std::uint64_t>(s.cycles, 30)) {
      // The first cycles have set up everything the library keeps for good.
      fdStart = OpenDescriptors();
      rssStart = ResidentKiB();
    }
  }
  faults.Stop();
  const std::size_t fdEnd = OpenDescriptors();
  const std::size_t rssEnd = ResidentKiB();
  if (fdEnd > fdStart) anomaly(sum.cycles, "descriptors grew over the run");
  if (rssEnd > rssStart + 16 * 1024) anomaly(sum.cycles, "memory grew by more than 16 MiB");
  const std::map<std::string, std::uint64_t> kinds = faults.ByKind();
  if (s.everyKind) {
    for (const auto& [kind, n] : kinds) {
      if (n == 0) anomaly(sum.cycles, ("no fault of kind " + kind + " was injected").c_str());
    }
  }

  const auto longestMs = std::chrono::duration_cast<std::chrono::milliseconds>(sum.longest);
  std::printf("\n%-28s %llu\n", "cycles", static_cast<unsigned long long>(sum.cycles));
  std::printf("%-28s %llu", "faults injected", static_cast<unsigned long long>(faults.Injected()));
  for (const auto& [kind, n] : kinds)
    std::printf(" %s=%llu", kind.c_str(), static_cast<unsigned long long>(n));
  std::printf("\n%-28s %llu", "control commands refused",
              static_cast<unsigned long long>(faults.RefusedCommands()));
  std::printf("\n%-28s %llu\n", "successes verified",
              static_cast<unsigned long long>(sum.successes));
  std::printf("%-28s %llu (of them stored anyway: %llu)\n", "failures",
              static_cast<unsigned long long>(sum.failures),
              static_cast<unsigned long long>(sum.failedButStored));
  std::printf("%-28s %llu\n", "anomalies", static_cast<unsigned long long>(sum.anomalies));
  std::printf("%-28s %lld ms (%s)\n", "longest operation",
              static_cast<long long>(longestMs.count()), sum.longestOp);
  std::printf("%-28s %zu -> %zu\n", "descriptors (start -> end)", fdStart, fdEnd);
  std::printf("%-28s %zu -> %zu KiB\n", "memory VmRSS (start -> end)", rssStart, rssEnd);
  if (sum.anomalies != 0) {
    std::printf("FAILED: reproduce with kl80x-soak --seed %llu --cycles %llu\n",
                static_cast<unsigned long long>(s.seed), static_cast<unsigned long long>(s.cycles));
    return 1;
  }
  return 0;
}
