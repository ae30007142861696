// SPDX-License-Identifier: MIT
// Running a program of this build as a child process with its output captured: the one way the
// tests start the emulator's commands, the command-line tool and the like.
#pragma once

#include <string>
#include <vector>

namespace kl80x::test {

struct CommandResult {
  int exitCode = -1;  // -1: it could not be started or did not exit normally
  std::string out;
  std::string err;
};

struct ChildOptions {
  // "NAME=value" entries that replace the inherited variables of the same names.
  std::vector<std::string> environment;
  std::string workingDirectory;  // empty: the caller's
  std::string input;             // written to its standard input, which is then closed
};

// One started program. Only the process this object started is ever signalled: SIGKILL when it
// is destroyed before Finish. The child is told to end when the thread that started it ends, so
// a crashed test leaves none behind.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv[0] with the arguments that follow; false when it cannot be started.
  bool Start(const std::vector<std::string>& argv, const ChildOptions& options = {});
  // Collects its output until it closes both streams, then waits for its exit. A program that
  // stays silent for two minutes is killed (exit code -1).
  CommandResult Finish();
  // The process id while it runs (greater than 0), else -1: for a test that signals it.
  int Pid() const { return pid_; }

 private:
  int pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
};

// Start and Finish in one.
CommandResult RunProgram(const std::vector<std::string>& argv, const ChildOptions& options = {});

}  // namespace kl80x::test
