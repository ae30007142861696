// SPDX-License-Identifier: MIT
// A production station for the end-to-end tests: kl80x-cli run as a process of its own with a
// private environment, so that several can program at once and one can be killed.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kl80x::test {

struct StationRun {
  int exitCode = -1;  // -1: not started, killed, or did not exit normally
  std::string out;
  std::string err;
};

// The kl80x-cli executable: $KL80X_CLI, else the one this build made.
std::string CliPath();

class CliStation {
 public:
  // `root` is a private folder of the test: the station keeps its output, backups and runtime
  // files there. `deviceDir` is its emulator's device directory.
  CliStation(std::string root, std::string deviceDir);
  // Kills and reaps the process if it is still running.
  ~CliStation();
  CliStation(const CliStation&) = delete;
  CliStation& operator=(const CliStation&) = delete;

  bool Start(const std::vector<std::string>& args);
  // Waits for the end (bounded; killed when it runs past the bound) and collects the output.
  StationRun Finish();
  // SIGKILL to the process this object started, and nothing else.
  void Kill();
  // `signal` to the process this object started, and nothing else; false when none runs.
  bool Signal(int signal);
  StationRun Run(const std::vector<std::string>& args) {
    return Start(args) ? Finish() : StationRun{};
  }

 private:
  std::string root_;
  std::string deviceDir_;
  pid_t pid_ = -1;
};

}  // namespace kl80x::test
