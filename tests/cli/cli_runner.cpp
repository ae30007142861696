#include "cli_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

extern char** environ;

namespace kl80x::test {
namespace {

bool Replaced(const char* entry) {
  for (const char* name : {"ZEBL_DEVICE_DIR=", "XDG_STATE_HOME=", "HOME=", "XDG_RUNTIME_DIR="}) {
    if (std::strncmp(entry, name, std::strlen(name)) == 0) return true;
  }
  return false;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (std::string& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

void Drain(int outFd, int errFd, CliRun& run) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open = 2;
  while (open > 0) {
    const int ready = ::poll(fds, 2, 120000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t r = ::read(fds[i].fd, buffer, sizeof buffer);
      if (r < 0 && errno == EINTR) continue;
      if (r > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(r));
      } else {
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

}  // namespace

CliProcess::~CliProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (outFd_ >= 0) ::close(outFd_);
  if (errFd_ >= 0) ::close(errFd_);
}

bool CliProcess::Start(const std::vector<std::string>& args, const std::vector<std::string>& env,
                       const std::string& cwd, const std::string& input) {
  int out[2], err[2], in[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return false;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return false;
  }
  if (::pipe2(in, O_CLOEXEC) != 0) {
    for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
    return false;
  }
  std::vector<std::string> argv{KL80X_CLI_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envCopy = env;
  std::vector<char*> argp = Pointers(argv);
  std::vector<char*> envp = Pointers(envCopy);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  ::close(in[0]);
  outFd_ = out[0];
  errFd_ = err[0];
  if (rc != 0 || pid <= 0) {
    ::close(in[1]);
    return false;
  }
  pid_ = pid;
  // Small inputs fit the pipe; the child reads them when it wants.
  if (!input.empty()) {
    [[maybe_unused]] const ssize_t w = ::write(in[1], input.data(), input.size());
  }
  ::close(in[1]);
  return true;
}

CliRun CliProcess::Finish() {
  CliRun run;
  if (pid_ <= 0) return run;
  Drain(outFd_, errFd_, run);
  int status = 0;
  if (::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  pid_ = -1;
  return run;
}

CliWorld::CliWorld() : emulator_(root_.Path()) {
  for (const char* sub : {"/xdg-state", "/home", "/cwd"}) {
    std::filesystem::create_directory(root_.Path() + sub);
  }
}

bool CliWorld::StartEmulator(const std::vector<std::string>& args) {
  return emulator_.Start(args);
}

std::vector<std::string> CliWorld::Environment() const {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!Replaced(*e)) env.emplace_back(*e);
  }
  env.push_back("ZEBL_DEVICE_DIR=" + emulator_.DeviceDir());
  env.push_back("XDG_STATE_HOME=" + Root() + "/xdg-state");
  env.push_back("HOME=" + Root() + "/home");
  env.push_back("XDG_RUNTIME_DIR=" + Root() + "/home");
  return env;
}

CliRun CliWorld::Run(const std::vector<std::string>& args, const std::string& input) {
  CliProcess p;
  if (!p.Start(args, Environment(), Cwd(), input)) return {};
  return p.Finish();
}

std::unique_ptr<CliProcess> CliWorld::Start(const std::vector<std::string>& args) {
  auto p = std::make_unique<CliProcess>();
  if (!p->Start(args, Environment(), Cwd(), "")) return nullptr;
  return p;
}

std::vector<std::string> CliWorld::Backups() const {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(BackupDir(), ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string CliWorld::Dump(int slot) {
  const CommandResult r = emulator_.Ctl({"dump", std::to_string(slot)});
  std::string hex;
  for (char c : r.out) {
    if (std::isxdigit(static_cast<unsigned char>(c))) hex.push_back(c);
  }
  return hex;
}

}  // namespace kl80x::test
