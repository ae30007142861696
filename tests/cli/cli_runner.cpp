// SPDX-License-Identifier: MIT
#include "cli_runner.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "kl80x/test/spawn.h"

namespace kl80x::test {

// The emulator takes its path from root_, so root_ must stay declared before emulator_ in the
// class. The backup folder is not made here.
CliWorld::CliWorld() : emulator_(root_.Path()) {
  for (const char* sub : {"/xdg-state", "/home", "/cwd"}) {
    std::filesystem::create_directory(root_.Path() + sub);
  }
}

bool CliWorld::StartEmulator(const std::vector<std::string>& args) {
  return emulator_.Start(args);
}

std::vector<std::string> CliWorld::Environment() const {
  std::vector<std::string> env{"ZEBL_DEVICE_DIR=" + emulator_.DeviceDir(),
                               "XDG_STATE_HOME=" + Root() + "/xdg-state",
                               "HOME=" + Root() + "/home", "XDG_RUNTIME_DIR=" + Root() + "/home"};
  env.insert(env.end(), extra_.begin(), extra_.end());
  return env;
}

namespace {

std::vector<std::string> CliCommand(const std::vector<std::string>& args) {
  std::vector<std::string> argv{KL80X_CLI_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace

CliRun CliWorld::Run(const std::vector<std::string>& args, const std::string& input) {
  return RunProgram(CliCommand(args), {Environment(), Cwd(), input});
}

// The child gets the terminal as standard input and standard error and a pipe as standard output,
// so the two outputs stay apart. If the setup or the start fails, the result comes back unfilled.
CliRun CliWorld::RunOnTerminal(const std::vector<std::string>& args, const std::string& input) {
  CliRun run;
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  };
  // O_NOCTTY keeps this from becoming our controlling terminal. The slave can be opened only after
  // grantpt and unlockpt.
  Closer master{::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)};
  if (master.fd < 0 || ::grantpt(master.fd) != 0 || ::unlockpt(master.fd) != 0) return run;
  const char* name = ::ptsname(master.fd);
  if (name == nullptr) return run;
  Closer slave{::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC)};
  int out[2];
  if (slave.fd < 0 || ::pipe2(out, O_CLOEXEC) != 0) return run;
  Closer outRead{out[0]}, outWrite{out[1]};

  const pid_t pid = Spawn(CliCommand(args), Environment(), Cwd(), slave.fd, outWrite.fd, slave.fd);
  ::close(slave.fd);
  // Marks the descriptor as closed, so that Closer does not close a reused number. Our copies must
  // go before the draining, or the end of the output would never be seen.
  slave.fd = -1;
  ::close(outWrite.fd);
  outWrite.fd = -1;
  if (pid <= 0) return run;
  // The terminal keeps the input until the child reads it, so it can be sent before the question
  // appears.
  if (!input.empty()) {
    [[maybe_unused]] const ssize_t w = ::write(master.fd, input.data(), input.size());
  }
  // The terminal's side reads EIO once the child and its copies of the slave are gone.
  DrainOutput(outRead.fd, master.fd, run);
  // Waits only after draining, since a child blocked on a full pipe would never exit.
  run.exitCode = WaitForExit(pid);
  return run;
}

std::unique_ptr<CliProcess> CliWorld::Start(const std::vector<std::string>& args) {
  auto p = std::make_unique<CliProcess>();
  if (!p->Start(CliCommand(args), {Environment(), Cwd(), ""})) return nullptr;
  return p;
}

// The word "bash" becomes $0 and the command becomes "$@". With pipefail a failing command's exit
// code survives the loop. IFS= and -r keep blanks and backslashes as printed.
std::unique_ptr<CliProcess> CliWorld::StartStamped(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/bin/bash", "-c",
                                "set -o pipefail; \"$@\" 2>&1 | while IFS= read -r line; do "
                                "printf '%s %s\\n' \"$(date +%s%3N)\" \"$line\"; done",
                                "bash"};
  const std::vector<std::string> cli = CliCommand(args);
  argv.insert(argv.end(), cli.begin(), cli.end());
  auto p = std::make_unique<CliProcess>();
  if (!p->Start(argv, {Environment(), Cwd(), ""})) return nullptr;
  return p;
}

std::vector<std::string> CliWorld::Backups() const {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code, a folder that does not exist yet gives an empty list instead of an
  // exception.
  for (const auto& e : std::filesystem::directory_iterator(BackupDir(), ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string CliWorld::Dump(int slot) {
  const CommandResult r = emulator_.Ctl({"dump", std::to_string(slot)});
  std::string hex;
  // Drops line breaks and spacing, so that dumps compare as plain digits.
  for (char c : r.out) {
    if (std::isxdigit(static_cast<unsigned char>(c))) hex.push_back(c);
  }
  return hex;
}

}  // namespace kl80x::test
