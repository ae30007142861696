// SPDX-License-Identifier: MIT
// Starting the bridge emulator as a process of its own, in private device and state
// directories, and running its control commands.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kl80x/test/child_process.h"
#include "kl80x/test/wait.h"

namespace kl80x::test {

// The emulator executable: $KL80X_EMULATOR, else the one this build made.
std::string EmulatorPath();

// Runs the emulator with `args` and ZEBL_DEVICE_DIR set to `deviceDir`, to its end.
CommandResult RunEmulatorCommand(const std::string& deviceDir,
                                 const std::vector<std::string>& args);

// One emulator process serving <root>/dev with its flash in <root>/state. The process is told
// to end when the thread that started it ends, so a crashed test leaves none behind: start it
// from the thread that also stops it. Only the process this object started is ever signalled.
class EmulatorProcess {
 public:
  explicit EmulatorProcess(const std::string& root);
  // The same with the device directory <deviceRoot>/dev instead.
  EmulatorProcess(const std::string& root, const std::string& deviceRoot);
  ~EmulatorProcess();
  EmulatorProcess(const EmulatorProcess&) = delete;
  EmulatorProcess& operator=(const EmulatorProcess&) = delete;

  // Starts it with `args` (plus --state) and waits, bounded, until its control socket answers;
  // the emulator opens that socket last, so every bridge is there by then. False when it could
  // not be started, ended, or did not answer in time (then it is stopped again).
  bool Start(const std::vector<std::string>& args = {});
  // SIGTERM, then waits, bounded, for the exit; returns the exit status (-1 when it had to be
  // killed or was not running).
  int Stop();
  // SIGKILL, as a crash would end it: its socket files stay behind. Waits for the exit.
  void Kill();
  bool Running() const { return pid_ > 0; }

  CommandResult Ctl(const std::vector<std::string>& args) const;

  const std::string& DeviceDir() const { return deviceDir_; }
  const std::string& StateDir() const { return stateDir_; }
  // The folder of the bridge interface class inside the device directory.
  std::string ClassFolder() const;
  // The flash file of bridge `slot`.
  std::string StateFile(std::uint32_t slot) const;

 private:
  std::string deviceDir_;
  std::string stateDir_;
  int pid_ = -1;
};

}  // namespace kl80x::test
