// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "kl80x/test/child_process.h"
#include "kl80x/test/spawn.h"

// Starts child processes, feeds and collects their pipes, and reaps them. ChildProcess::Start
// makes three pipes and hands the child's ends to Spawn, which forks and execs. Finish then reads
// both outputs through DrainOutput before it collects the status with WaitForExit. A positive pid_
// marks a child not yet reaped, and the destructor kills and reaps on that basis.
extern char** environ;

namespace kl80x::test {
namespace {

// The pointers go into the given strings, so these must outlive the result and stay unchanged. The
// closing null is the end mark execve needs.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (std::string& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

bool Replaced(std::string_view entry, const std::vector<std::string>& overrides) {
  for (const std::string& o : overrides) {
    const std::size_t eq = o.find('=');
    // The compare includes the '=', so "PATH=/x" replaces "PATH=/bin" (five characters match) but
    // leaves "PATHS=1" alone.
    if (eq != std::string::npos && entry.substr(0, eq + 1) == std::string_view(o).substr(0, eq + 1))
      return true;
  }
  return false;
}

// Resetting to -1 makes a second call harmless and keeps a reused descriptor number from being
// closed.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
            const std::string& workingDirectory, int inFd, int outFd, int errFd) {
  if (argv.empty()) return -1;
  std::vector<std::string> args = argv;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!Replaced(*e, environment)) env.emplace_back(*e);
  }
  env.insert(env.end(), environment.begin(), environment.end());
  std::vector<char*> argp = Pointers(args);
  std::vector<char*> envp = Pointers(env);
  const char* const cwd = workingDirectory.empty() ? nullptr : workingDirectory.c_str();

  // Taken before the fork so that the child can tell whether its parent died before prctl took
  // effect; no death signal would come for that.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    if (inFd >= 0 && ::dup2(inFd, STDIN_FILENO) < 0) ::_exit(127);
    if (outFd >= 0 && ::dup2(outFd, STDOUT_FILENO) < 0) ::_exit(127);
    if (errFd >= 0 && ::dup2(errFd, STDERR_FILENO) < 0) ::_exit(127);
    if (cwd != nullptr && ::chdir(cwd) != 0) ::_exit(127);
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  return pid > 0 ? pid : -1;
}

// The result is cut to its low byte: 256 becomes 0 and -1 becomes 255. _exit skips exit handlers
// and the flushing of stdio buffers copied from the parent.
pid_t ForkChild(const std::function<int()>& body) {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    ::_exit(body() & 0xFF);
  }
  return pid > 0 ? pid : -1;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  CloseFd(outFd_);
  CloseFd(errFd_);
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const ChildOptions& options) {
  if (pid_ > 0) return false;
  int out[2], err[2], in[2];
  // Close-on-exec keeps these ends out of exec'd programs; the copies dup2 makes on 0, 1 and 2
  // lack the flag and survive.
  if (::pipe2(out, O_CLOEXEC) != 0) return false;
  outFd_ = out[0];
  int outWrite = out[1];
  if (::pipe2(err, O_CLOEXEC) != 0) {
    CloseFd(outWrite);
    return false;
  }
  errFd_ = err[0];
  int errWrite = err[1];
  if (::pipe2(in, O_CLOEXEC) != 0) {
    CloseFd(outWrite);
    CloseFd(errWrite);
    return false;
  }
  int inRead = in[0], inWrite = in[1];
  const pid_t pid =
      Spawn(argv, options.environment, options.workingDirectory, inRead, outWrite, errWrite);
  // While this process held a write end, its reads would never reach end of file.
  CloseFd(outWrite);
  CloseFd(errWrite);
  CloseFd(inRead);
  if (pid <= 0) {
    CloseFd(inWrite);
    return false;
  }
  pid_ = pid;
  // Small inputs fit the pipe; the child reads them when it wants. A child that has already
  // gone must not end this process with SIGPIPE.
  if (!options.input.empty()) {
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old);
    [[maybe_unused]] const ssize_t w = ::write(inWrite, options.input.data(), options.input.size());
    ::sigaction(SIGPIPE, &old, nullptr);
  }
  CloseFd(inWrite);
  return true;
}

bool DrainOutput(int outFd, int errFd, CommandResult& result, std::chrono::milliseconds silence) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    // The timeout starts afresh with each call, so it limits silence, not total run time.
    const int ready = ::poll(fds, 2, static_cast<int>(silence.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t r = ::read(fds[i].fd, buffer, sizeof buffer);
      if (r < 0 && errno == EINTR) continue;
      if (r > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(r));
      } else {
        // End of file or a read error: poll ignores negative descriptors. The descriptor itself
        // stays open for the caller to close.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  return true;
}

int WaitForExit(pid_t pid) {
  int status = 0;
  if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

CommandResult ChildProcess::Finish() {
  CommandResult result;
  if (pid_ <= 0) return result;
  const bool ended = DrainOutput(outFd_, errFd_, result);
  if (!ended) ::kill(pid_, SIGKILL);  // silent for two minutes: it hangs
  // Reaping comes before pid_ is cleared, so the destructor cannot signal a pid the system has
  // since reused.
  const int code = WaitForExit(pid_);
  result.exitCode = ended ? code : -1;
  pid_ = -1;
  CloseFd(outFd_);
  CloseFd(errFd_);
  return result;
}

CommandResult RunProgram(const std::vector<std::string>& argv, const ChildOptions& options) {
  ChildProcess child;
  if (!child.Start(argv, options)) return {};
  return child.Finish();
}

}  // namespace kl80x::test
