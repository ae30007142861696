#include "kl80x/test/cli_station.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "kl80x/test/temp_dir.h"
#include "kl80x/test/wait.h"

extern char** environ;

namespace kl80x::test {
namespace {

constexpr const char* kOverridden[] = {
    "ZEBL_DEVICE_DIR=", "XDG_STATE_HOME=", "XDG_DATA_HOME=", "XDG_RUNTIME_DIR=", "HOME="};

bool Overridden(const char* entry) {
  for (const char* name : kOverridden)
    if (std::strncmp(entry, name, std::strlen(name)) == 0) return true;
  return false;
}

}  // namespace

std::string CliPath() {
  if (const char* p = std::getenv("KL80X_CLI"); p && *p) return p;
  return KL80X_CLI_PATH;
}

CliStation::CliStation(std::string root, std::string deviceDir)
    : root_(std::move(root)), deviceDir_(std::move(deviceDir)) {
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
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (!Overridden(*e)) env.emplace_back(*e);
  env.push_back("ZEBL_DEVICE_DIR=" + deviceDir_);
  env.push_back("XDG_STATE_HOME=" + root_ + "/state");
  env.push_back("XDG_DATA_HOME=" + root_ + "/data");
  env.push_back("XDG_RUNTIME_DIR=" + root_ + "/runtime");
  env.push_back("HOME=" + root_ + "/home");
  std::vector<char*> argp, envp;
  for (std::string& s : argv) argp.push_back(s.data());
  argp.push_back(nullptr);
  for (std::string& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  const std::string out = root_ + "/out.txt", err = root_ + "/err.txt";

  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (o < 0 || e < 0 || ::dup2(o, STDOUT_FILENO) < 0 || ::dup2(e, STDERR_FILENO) < 0 ||
        ::chdir(root_.c_str()) != 0)
      ::_exit(127);
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  pid_ = pid > 0 ? pid : -1;
  return pid_ > 0;
}

void CliStation::Kill() {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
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
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = ReadFile(root_ + "/out.txt");
  run.err = ReadFile(root_ + "/err.txt");
  return run;
}

}  // namespace kl80x::test
