// SPDX-License-Identifier: MIT
#include "kl80x/test/cli_station.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "kl80x/test/spawn.h"
#include "kl80x/test/temp_dir.h"
#include "kl80x/test/wait.h"

namespace kl80x::test {

// Runs the command-line program as a child inside a directory tree of its own and collects its
// exit code and output. The constructor makes the subdirectories, Start spawns the child with its
// output going to files under the root, and Finish waits for it, reaps it and reads those files
// back. A positive pid_ marks a child not yet reaped, so one object runs one child at a time, and
// Finish must come before the next Start.
std::string CliPath() {
  if (const char* p = std::getenv("KL80X_CLI"); p && *p) return p;
  return KL80X_CLI_PATH;
}

CliStation::CliStation(std::string root, std::string deviceDir)
    : root_(std::move(root)), deviceDir_(std::move(deviceDir)) {
  // mkdir makes one level only, so the root must already exist; a subdirectory that is already
  // there is left as it is.
  for (const char* sub : {"/state", "/data", "/runtime", "/home"})
    ::mkdir((root_ + sub).c_str(), 0700);
}

CliStation::~CliStation() {
  if (pid_ > 0) {
    Kill();
    Finish();
  }
}

bool CliStation::Start(const std::vector<std::string>& args) {
  if (pid_ > 0) return false;
  std::vector<std::string> argv{CliPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::vector<std::string> env{
      "ZEBL_DEVICE_DIR=" + deviceDir_, "XDG_STATE_HOME=" + root_ + "/state",
      "XDG_DATA_HOME=" + root_ + "/data", "XDG_RUNTIME_DIR=" + root_ + "/runtime",
      "HOME=" + root_ + "/home"};
  // Truncated at each start, so that Finish returns the output of this run alone.
  const int out =
      ::open((root_ + "/out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err =
      ::open((root_ + "/err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const pid_t pid = out >= 0 && err >= 0 ? Spawn(argv, env, root_, -1, out, err) : -1;
  if (out >= 0) ::close(out);
  if (err >= 0) ::close(err);
  pid_ = pid > 0 ? pid : -1;
  return pid_ > 0;
}

// Only sends the signal: pid_ stays set, so that Finish can still reap the child and collect what
// it wrote.
void CliStation::Kill() {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
}

bool CliStation::Signal(int signal) {
  return pid_ > 0 && ::kill(pid_, signal) == 0;
}

StationRun CliStation::Finish() {
  StationRun run;
  if (pid_ <= 0) return run;
  int status = 0;
  // Generous: only a hung station runs into it.
  if (!WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; },
                 std::chrono::minutes(3))) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  // A child ended by a signal has no exit code and reports -1.
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = ReadFile(root_ + "/out.txt");
  run.err = ReadFile(root_ + "/err.txt");
  return run;
}

}  // namespace kl80x::test
