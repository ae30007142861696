#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kl80x/port/driver_port.h"
#include "kl80x/port/wire.h"
#include "kl80x/test/emulator_process.h"

extern char** environ;

namespace kl80x::test {
namespace {

constexpr std::string_view kDeviceDirVariable = "ZEBL_DEVICE_DIR=";

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (std::string& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// Starts the emulator with plain fork and exec (ThreadSanitizer follows these, unlike the way
// QProcess starts children). Everything the child needs is built before the fork, so that it
// only makes async-signal-safe calls. `outFd`/`errFd` become its stdout/stderr when not -1.
// The child gets SIGTERM when the calling thread ends. Returns the pid, or -1.
pid_t Spawn(const std::string& deviceDir, const std::vector<std::string>& args, int outFd,
            int errFd) {
  std::vector<std::string> argv{EmulatorPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::string_view(*e).substr(0, kDeviceDirVariable.size()) != kDeviceDirVariable)
      env.emplace_back(*e);
  }
  env.push_back(std::string(kDeviceDirVariable) + deviceDir);
  std::vector<char*> argp = Pointers(argv);
  std::vector<char*> envp = Pointers(env);

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    if (outFd >= 0 && ::dup2(outFd, STDOUT_FILENO) < 0) ::_exit(127);
    if (errFd >= 0 && ::dup2(errFd, STDERR_FILENO) < 0) ::_exit(127);
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  return pid > 0 ? pid : -1;
}

int ExitCode(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool ControlAnswers(const std::string& deviceDir) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = deviceDir + "/" + std::string(port::wire::kControlSocketName);
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Closes a descriptor on every path out.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

}  // namespace

std::string EmulatorPath() {
  if (const char* p = std::getenv("KL80X_EMULATOR"); p && *p) return p;
  return KL80X_EMULATOR_PATH;
}

CommandResult RunEmulatorCommand(const std::string& deviceDir,
                                 const std::vector<std::string>& args) {
  CommandResult result;
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return result;
  Fd outRead(out[0]), outWrite(out[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) return result;
  Fd errRead(err[0]), errWrite(err[1]);

  const pid_t pid = Spawn(deviceDir, args, outWrite.Get(), errWrite.Get());
  outWrite.Reset();
  errWrite.Reset();
  if (pid <= 0) return result;

  pollfd fds[2] = {{outRead.Get(), POLLIN, 0}, {errRead.Get(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    const int ready = ::poll(fds, 2, 30000);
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
  if (open > 0) ::kill(pid, SIGKILL);  // silent for 30 s: it hangs
  int status = 0;
  if (::waitpid(pid, &status, 0) == pid) result.exitCode = ExitCode(status);
  return result;
}

EmulatorProcess::EmulatorProcess(const std::string& root)
    : deviceDir_(root + "/dev"), stateDir_(root + "/state") {}

EmulatorProcess::~EmulatorProcess() {
  Stop();
}

bool EmulatorProcess::Start(const std::vector<std::string>& args) {
  if (pid_ > 0) return false;
  std::vector<std::string> all = args;
  all.push_back("--state");
  all.push_back(stateDir_);
  const Fd devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  pid_ = Spawn(deviceDir_, all, devNull.Get(), -1);
  if (pid_ <= 0) {
    pid_ = -1;
    return false;
  }
  bool ended = false;
  const bool ready = WaitUntil([&] {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      ended = true;
      return true;
    }
    return ControlAnswers(deviceDir_);
  });
  if (ended) {
    pid_ = -1;
    return false;
  }
  if (!ready) {
    Stop();
    return false;
  }
  return true;
}

int EmulatorProcess::Stop() {
  if (pid_ <= 0) return -1;
  const pid_t pid = pid_;
  pid_ = -1;
  ::kill(pid, SIGTERM);
  int status = 0;
  if (WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) return ExitCode(status);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

void EmulatorProcess::Kill() {
  if (pid_ <= 0) return;
  const pid_t pid = pid_;
  pid_ = -1;
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

CommandResult EmulatorProcess::Ctl(const std::vector<std::string>& args) const {
  std::vector<std::string> all{"ctl"};
  all.insert(all.end(), args.begin(), args.end());
  return RunEmulatorCommand(deviceDir_, all);
}

std::string EmulatorProcess::ClassFolder() const {
  return deviceDir_ + "/" + std::string(port::kBridgeInterfaceClass);
}

std::string EmulatorProcess::StateFile(std::uint32_t slot) const {
  std::string n = std::to_string(slot);
  n.insert(0, 4 - std::min<std::size_t>(4, n.size()), '0');
  return stateDir_ + "/bridge-" + n + ".rec";
}

}  // namespace kl80x::test
