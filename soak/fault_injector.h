// SPDX-License-Identifier: MIT
// Faults injected into a running emulator through its control commands, at random moments from
// a seeded generator, on a thread of its own. The kinds come in rounds, each kind once per round
// in a random order, and each fault waits until the bridge is powered, so that every kind gets
// its share (a restart of a bridge that is still restarting would be refused). Each fault is
// undone again after a while (a delay ends, an unplugged bridge is plugged back, a hold is
// released), so that the bridge keeps coming back and the cycles keep going.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace kl80x::soak {

class FaultInjector {
 public:
  // `deviceDir` is the emulator's; a fault comes every 0 to `maxGap`.
  FaultInjector(std::string deviceDir, std::uint64_t seed, std::chrono::milliseconds maxGap);
  ~FaultInjector();  // stops and undoes what is still in force
  FaultInjector(const FaultInjector&) = delete;
  FaultInjector& operator=(const FaultInjector&) = delete;

  void Start();
  // Stops the thread and leaves the bridge plugged in, released and without delay.
  void Stop();

  std::uint64_t Injected() const { return injected_.load(); }
  // How many faults of each kind, every kind listed (0 when none got through), and control
  // commands that failed (the emulator refusing one is no anomaly: "restart" of a bridge that
  // went away in between, say).
  std::map<std::string, std::uint64_t> ByKind() const;
  bool EveryKindInjected() const;
  std::uint64_t RefusedCommands() const { return refused_.load(); }

 private:
  void Run();
  bool Ctl(const std::vector<std::string>& args);
  // Sleeps for `d` unless told to stop; false when told.
  bool Pause(std::chrono::milliseconds d);
  // Waits, bounded, until bridge 0 is powered and listed; false when it is not by then, or when
  // told to stop.
  bool WaitUntilPowered();
  bool Stopping();

  std::string deviceDir_;
  std::mt19937_64 random_;
  std::chrono::milliseconds maxGap_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::atomic<std::uint64_t> injected_{0};
  std::atomic<std::uint64_t> refused_{0};
  mutable std::mutex countsMutex_;
  std::map<std::string, std::uint64_t> counts_;
};

}  // namespace kl80x::soak
