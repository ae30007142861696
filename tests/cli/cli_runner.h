// SPDX-License-Identifier: MIT
// Runs kl80x-cli as a process of its own against an emulator process, with private device,
// state, home and working directories, and captures what it prints.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kl80x/test/child_process.h"
#include "kl80x/test/emulator_process.h"
#include "kl80x/test/temp_dir.h"

namespace kl80x::test {

using CliRun = CommandResult;
using CliProcess = ChildProcess;

// A private world for the command line: <root>/dev and <root>/state for the emulator,
// <root>/xdg-state (XDG_STATE_HOME), <root>/home (HOME) and <root>/cwd (the working directory).
class CliWorld {
 public:
  CliWorld();

  // Starts the emulator with `args`; false when it does not come up.
  bool StartEmulator(const std::vector<std::string>& args);
  EmulatorProcess& Emulator() { return emulator_; }

  // Adds "NAME=VALUE" to the environment of every command started from now on.
  void AddEnvironment(const std::string& assignment) { extra_.push_back(assignment); }

  CliRun Run(const std::vector<std::string>& args, const std::string& input = "");
  // Runs with standard input and standard error on a terminal (a pseudo-terminal whose other
  // side this process holds); `err` then holds everything the terminal showed, echo included.
  CliRun RunOnTerminal(const std::vector<std::string>& args, const std::string& input);
  // Starts without waiting, for a test that acts while the command runs.
  std::unique_ptr<CliProcess> Start(const std::vector<std::string>& args);
  // As Start, with standard output and standard error joined and each line that the command
  // prints preceded by the time it arrived (milliseconds since the epoch) and a space.
  std::unique_ptr<CliProcess> StartStamped(const std::vector<std::string>& args);

  const std::string& Root() const { return root_.Path(); }
  std::string BackupDir() const { return Root() + "/xdg-state/kl80x/backups"; }
  std::string Cwd() const { return Root() + "/cwd"; }
  std::vector<std::string> Backups() const;  // file names, sorted
  // The emulator's stored record of bridge `slot`, as 304 hex digits.
  std::string Dump(int slot);

 private:
  // The variables that give kl80x-cli its private directories.
  std::vector<std::string> Environment() const;

  TempDir root_;
  EmulatorProcess emulator_;
  std::vector<std::string> extra_;
};

}  // namespace kl80x::test
