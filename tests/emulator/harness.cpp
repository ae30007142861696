#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "kl80x/port/wire.h"

extern char** environ;

namespace kl80x::test {
namespace {

std::vector<std::string> ChildEnvironment(const std::string& deviceDir) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "ZEBL_DEVICE_DIR=", 16) != 0) env.emplace_back(*e);
  }
  env.push_back("ZEBL_DEVICE_DIR=" + deviceDir);
  return env;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (std::string& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// Spawns the emulator; `outFd`/`errFd` become the child's stdout/stderr when not -1.
int Spawn(const std::string& deviceDir, std::vector<std::string> args, int outFd, int errFd) {
  std::vector<std::string> argv{EmulatorPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = ChildEnvironment(deviceDir);
  std::vector<char*> argp = Pointers(argv);
  std::vector<char*> envp = Pointers(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (outFd >= 0) posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
  if (errFd >= 0) posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

bool ControlAnswers(const std::string& deviceDir) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = deviceDir + "/control";
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = "/tmp/kl80x-emu-XXXXXX";
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string EmulatorPath() {
  if (const char* p = std::getenv("KL80X_EMULATOR"); p && *p) return p;
#ifdef KL80X_EMULATOR_PATH
  return KL80X_EMULATOR_PATH;  // the build's own, when the test runs without ctest's environment
#else
  return "";
#endif
}

CommandResult RunEmulatorCommand(const std::string& deviceDir,
                                 const std::vector<std::string>& args) {
  CommandResult result;
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return result;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return result;
  }
  const int pid = Spawn(deviceDir, args, out[1], err[1]);
  ::close(out[1]);
  ::close(err[1]);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (pid > 0 && open > 0) {
    if (::poll(fds, 2, 30000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t r = ::read(fds[i].fd, buffer, sizeof buffer);
      if (r > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(r));
      } else {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  ::close(out[0]);
  ::close(err[0]);
  if (pid > 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return result;
}

EmulatorProcess::EmulatorProcess(std::string root)
    : deviceDir_(root + "/dev"), stateDir_(root + "/state") {}

EmulatorProcess::~EmulatorProcess() {
  if (pid_ > 0) Stop();
}

bool EmulatorProcess::Start(const std::vector<std::string>& args) {
  std::vector<std::string> all = args;
  all.push_back("--state");
  all.push_back(stateDir_);
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_ = Spawn(deviceDir_, all, devNull, -1);
  ::close(devNull);
  if (pid_ <= 0) return false;
  const bool ready = WaitUntil([&] {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return true;
    }
    return ControlAnswers(deviceDir_);
  });
  return ready && pid_ > 0;
}

int EmulatorProcess::Stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  const bool exited = WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; });
  if (!exited) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return -1;
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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

Reply Call(port::DriverPort& port, port::PortHandle h, std::uint32_t code,
           const std::vector<std::uint8_t>& in, std::uint32_t outSize) {
  Reply r;
  r.data.assign(std::max<std::size_t>(in.size(), outSize), 0);
  std::copy(in.begin(), in.end(), r.data.begin());
  port::SetLastSystemError(0);
  r.ok = port.IoControl(h, code, in.empty() ? nullptr : r.data.data(),
                        static_cast<std::uint32_t>(in.size()),
                        outSize == 0 ? nullptr : r.data.data(), outSize, r.bytesReturned);
  r.error = r.ok ? 0 : port::GetLastSystemError();
  return r;
}

std::vector<std::uint8_t> DeviceInformationRequest() {
  std::vector<std::uint8_t> b(96, 0);
  b[0] = 17;
  return b;
}

std::vector<std::uint8_t> ControlRequestBuffer(std::uint8_t type, std::uint8_t request,
                                               std::uint16_t value, std::uint16_t index,
                                               std::uint16_t length) {
  std::vector<std::uint8_t> b(8 + std::max<std::size_t>(length, 512) + 2, 0);
  b[0] = type;
  b[1] = request;
  port::wire::PutU16(&b[2], value);
  port::wire::PutU16(&b[4], index);
  port::wire::PutU16(&b[6], length);
  return b;
}

std::vector<std::uint8_t> StringDescriptorRequest(std::uint8_t index) {
  std::vector<std::uint8_t> b(530, 0);
  b[0] = 3;
  b[1] = index;
  port::wire::PutU32(&b[4], 514);
  return b;
}

Reply ReadConfiguration(port::DriverPort& port, port::PortHandle h) {
  return Call(port, h, Code(fn::ReadConfiguration), std::vector<std::uint8_t>(152, 0), 152);
}

Reply WriteConfiguration(port::DriverPort& port, port::PortHandle h, const ChipConfiguration& c) {
  const ChipConfigurationBytes bytes = Serialize(c);
  return Call(port, h, Code(fn::WriteConfiguration),
              std::vector<std::uint8_t>(bytes.begin(), bytes.end()), 152);
}

Reply EraseConfiguration(port::DriverPort& port, port::PortHandle h) {
  return Call(port, h, Code(fn::EraseConfiguration), std::vector<std::uint8_t>(152, 0), 152);
}

Reply DeviceInformation(port::DriverPort& port, port::PortHandle h) {
  return Call(port, h, Code(fn::DeviceInformation), DeviceInformationRequest(), 96);
}

std::uint32_t U32At(const Reply& r, std::size_t offset) {
  return offset + 4 <= r.data.size() ? port::wire::GetU32(&r.data[offset]) : 0xDEADBEEF;
}

std::string TextAt(const Reply& r, std::size_t offset, std::size_t size) {
  std::string s;
  for (std::size_t i = offset; i < offset + size && i < r.data.size() && r.data[i] != 0; ++i)
    s.push_back(static_cast<char>(r.data[i]));
  return s;
}

ChipConfiguration CustomRecord(std::uint16_t vid, std::uint16_t pid, std::u16string_view serial,
                               std::u16string_view description) {
  ChipConfiguration c = DefaultConfiguration();
  c.VendorID = vid;
  c.ProductID = pid;
  BuildStringDescriptors(c, u"EMUL", description, serial);
  return c;
}

std::vector<port::InterfaceEntry> Entries(port::DriverPort& port) {
  std::vector<port::InterfaceEntry> entries;
  if (!port.Enumerate(port::kBridgeInterfaceClass, entries)) entries.clear();
  return entries;
}

}  // namespace kl80x::test
