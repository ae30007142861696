// SPDX-License-Identifier: MIT
#include "fault_injector.h"

#include <algorithm>
#include <iterator>

#include "kl80x/test/emulator_process.h"

namespace kl80x::soak {
namespace {

// The errors a failing driver request gives: a stalled request, a time-out, the device gone.
constexpr const char* kErrors[] = {"31", "121", "1167", "0x1F"};
constexpr const char* kFunctions[] = {"Probe",
                                      "DeviceInformation",
                                      "DriverVersion",
                                      "ReadConfiguration",
                                      "WriteConfiguration",
                                      "EraseConfiguration",
                                      "DeviceDescriptor",
                                      "ControlRequest",
                                      "StringDescriptor",
                                      "ConfirmOpen"};

// Each string is both a key in counts_ and the selector Run compares against. A kind added here
// without its own branch in Run would fall into the last else and be sent as a restart.
constexpr const char* kKinds[] = {"fail", "delay", "unplug", "hold", "restart"};

}  // namespace

FaultInjector::FaultInjector(std::string deviceDir, std::uint64_t seed,
                             std::chrono::milliseconds maxGap)
    : deviceDir_(std::move(deviceDir)), random_(seed), maxGap_(maxGap) {
  // Starting each kind at zero lets ByKind list kinds that never got through, and keeps
  // EveryKindInjected false until each has; over an empty map all_of would return true.
  for (const char* kind : kKinds) counts_[kind] = 0;
}

FaultInjector::~FaultInjector() {
  Stop();
}

// Call this once: assigning over a thread that is still joinable terminates the process, and stop_
// is not reset after Stop.
void FaultInjector::Start() {
  thread_ = std::thread([this] { Run(); });
}

// Safe to repeat, as the destructor does after an explicit Stop: the second call finds nothing to
// join. The join returns only after Run has sent its closing commands.
void FaultInjector::Stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::map<std::string, std::uint64_t> FaultInjector::ByKind() const {
  std::lock_guard lock(countsMutex_);
  return counts_;
}

bool FaultInjector::EveryKindInjected() const {
  std::lock_guard lock(countsMutex_);
  return std::all_of(counts_.begin(), counts_.end(),
                     [](const auto& kind) { return kind.second > 0; });
}

bool FaultInjector::Ctl(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"ctl"};
  all.insert(all.end(), args.begin(), args.end());
  const test::CommandResult r = test::RunEmulatorCommand(deviceDir_, all);
  if (r.exitCode != 0) ++refused_;
  return r.exitCode == 0;
}

// The predicate is tested before blocking, so once stop_ is set each later pause returns false at
// once.
bool FaultInjector::Pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  return !wake_.wait_for(lock, d, [this] { return stop_; });
}

bool FaultInjector::Stopping() {
  std::lock_guard lock(mutex_);
  return stop_;
}

// Polls up to 300 times with 10 ms pauses, so about 3 s plus the time the commands take. It
// bypasses Ctl, which keeps failed polls out of refused_.
bool FaultInjector::WaitUntilPowered() {
  for (int i = 0; i < 300; ++i) {
    const test::CommandResult r = test::RunEmulatorCommand(deviceDir_, {"ctl", "list"});
    if (r.exitCode == 0 && r.out.rfind("0 present ", 0) == 0) return true;
    if (!Pause(std::chrono::milliseconds(10))) return false;
  }
  return false;
}

void FaultInjector::Run() {
  const auto pick = [this](std::uint64_t n) {
    return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(random_);
  };
  // Both ends are included: ms(50, 1500) adds pick(1451), which is 0 to 1450, to 50.
  const auto ms = [&](std::uint64_t lo, std::uint64_t hi) {
    return std::chrono::milliseconds(lo + pick(hi - lo + 1));
  };
  std::vector<std::string> round;
  while (Pause(ms(0, static_cast<std::uint64_t>(maxGap_.count())))) {
    if (round.empty()) {
      round.assign(std::begin(kKinds), std::end(kKinds));
      std::shuffle(round.begin(), round.end(), random_);
    }
    const std::string k = round.back();
    round.pop_back();
    // Not powered (restarting after the soak's own write, say): the fault waits for the bridge
    // and tries again rather than being lost.
    const auto inject = [this](const std::vector<std::string>& command) {
      for (int attempt = 0; attempt < 3; ++attempt) {
        // A wait that merely ran out still lets the command be tried; only a stop ends the
        // attempts here.
        if (!WaitUntilPowered() && Stopping()) return false;
        if (Ctl(command)) return true;
      }
      return false;
    };
    bool ok = false;
    if (k == "fail") {
      // Braced arguments are evaluated left to right, so the draws keep a fixed order for a given
      // seed: function, then 1 or 2, then error.
      ok = inject({"fail", "0", kFunctions[pick(std::size(kFunctions))],
                   std::to_string(1 + pick(2)), kErrors[pick(std::size(kErrors))]});
    } else if (k == "delay") {
      // Longer than the reply bound now and then, so that calls time out.
      ok = inject({"delay", "0", std::to_string(ms(50, 1500).count())});
      if (ok) Pause(ms(100, 1500));
      // Sent even when the injection failed or the pause was cut short, so a stop cannot skip the
      // undo.
      Ctl({"delay", "0", "0"});
    } else if (k == "unplug") {
      ok = inject({"unplug", "0"});
      if (ok) Pause(ms(20, 800));
      Ctl({"plug", "--slot", "0"});
    } else if (k == "hold") {
      ok = inject({"hold", "0"});
      if (ok) Pause(ms(20, 800));
      Ctl({"release", "0"});
    } else {
      ok = inject({"restart", "0"});
    }
    if (ok) {
      ++injected_;
      std::lock_guard lock(countsMutex_);
      ++counts_[k];
    }
  }
  // Whatever the last fault was, the bridge is left usable.
  Ctl({"delay", "0", "0"});
  Ctl({"release", "0"});
  Ctl({"plug", "--slot", "0"});
}

}  // namespace kl80x::soak
