// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "kl80x/port/driver_port.h"
#include "kl80x/port/wire.h"
#include "kl80x/test/emulator_process.h"
#include "kl80x/test/spawn.h"

namespace kl80x::test {
namespace {

// Starts the emulator as a child and runs its one-off commands against the same device directory.
// Start succeeds only once the control socket takes a connection, so Ctl can be used right after
// it. A positive pid_ marks the running child; it goes back to -1 when the child has been reaped
// or is about to be, which keeps a later call from signalling a pid that the system may have given
// to another process.
std::string DeviceDirEntry(const std::string& deviceDir) {
  return "ZEBL_DEVICE_DIR=" + deviceDir;
}

// A child ended by a signal yields -1, the value Stop also returns when nothing was running.
int ExitCode(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Connects and hangs up at once. A connection that succeeds proves that somebody is listening,
// whereas a socket file can outlive its process.
bool ControlAnswers(const std::string& deviceDir) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = deviceDir + "/" + std::string(port::wire::kControlSocketName);
  // One byte must remain for the terminating NUL, which the zeroed address supplies: with the 108
  // bytes of Linux, 107 characters still fit.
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
    // Makes a second Reset do nothing, instead of closing a number that may have been reused by
    // then.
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
  std::vector<std::string> argv{EmulatorPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildOptions options;
  options.environment = {DeviceDirEntry(deviceDir)};
  return RunProgram(argv, options);
}

EmulatorProcess::EmulatorProcess(const std::string& root) : EmulatorProcess(root, root) {}

EmulatorProcess::EmulatorProcess(const std::string& root, const std::string& deviceRoot)
    : deviceDir_(deviceRoot + "/dev"), stateDir_(root + "/state") {}

EmulatorProcess::~EmulatorProcess() {
  Stop();
}

bool EmulatorProcess::Start(const std::vector<std::string>& args) {
  if (pid_ > 0) return false;
  std::vector<std::string> all = args;
  all.push_back("--state");
  all.push_back(stateDir_);
  std::vector<std::string> argv{EmulatorPath()};
  argv.insert(argv.end(), all.begin(), all.end());
  const Fd devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  // Standard output is discarded; the -1 for standard error leaves the caller's, so the emulator's
  // complaints appear among the test's own output.
  pid_ = Spawn(argv, {DeviceDirEntry(deviceDir_)}, "", -1, devNull.Get(), -1);
  if (pid_ <= 0) {
    pid_ = -1;
    return false;
  }
  bool ended = false;
  const bool ready = WaitUntil([&] {
    int status = 0;
    // A child that exits early ends the wait at once. It is reaped by this very call, so the code
    // below must not wait for it again.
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

// Asks with SIGTERM and returns the exit code; a child that outlasts the wait is killed and yields
// -1.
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
  // Pads to at least four digits: slot 7 gets 4 - 1 = 3 zeros and becomes 0007. The min keeps the
  // unsigned subtraction from wrapping for longer numbers, so 12345 stays as it is.
  n.insert(0, 4 - std::min<std::size_t>(4, n.size()), '0');
  return stateDir_ + "/bridge-" + n + ".rec";
}

}  // namespace kl80x::test
