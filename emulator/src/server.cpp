#include "server.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "directories.h"
#include "driver_codes.h"
#include "kl80x/log/format.h"
#include "kl80x/port/driver_port.h"
#include "kl80x/port/wire.h"

namespace kl80x::emulator {
namespace {

namespace wire = port::wire;

constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kMaxControlRequest = 64 * 1024;
constexpr auto kControlDeadline = std::chrono::seconds(5);
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr std::uint32_t kMaxSlot = 9999;
constexpr int kBacklog = 64;

std::string ErrnoText() {
  return std::string(std::strerror(errno));
}

bool FillAddress(const std::string& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// A listening socket at `path`, or -1.
int Listen(const std::string& path, std::string& error) {
  sockaddr_un addr{};
  if (!FillAddress(path, addr)) {
    error = Format("socket path too long: %s", path);
    return -1;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = Format("socket: %s", ErrnoText());
    return -1;
  }
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, kBacklog) != 0) {
    error = Format("cannot listen on %s: %s", path, ErrnoText());
    ::close(fd);
    ::unlink(path.c_str());
    return -1;
  }
  return fd;
}

bool SomeoneListens(const std::string& path) {
  sockaddr_un addr{};
  if (!FillAddress(path, addr)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

void Append(std::vector<std::uint8_t>& out, const wire::HeaderBytes& header) {
  out.insert(out.end(), header.begin(), header.end());
}

const char* OnOff(bool v) {
  return v ? "on" : "off";
}
const char* YesNo(bool v) {
  return v ? "yes" : "no";
}

bool ParseOnOff(std::string_view v, bool& out) {
  if (v == "on" || v == "1") {
    out = true;
  } else if (v == "off" || v == "0") {
    out = false;
  } else {
    return false;
  }
  return true;
}

}  // namespace

Server::Server(Options options, std::string deviceDirectory)
    : options_(std::move(options)), deviceDirectory_(std::move(deviceDirectory)) {}

Server::~Server() {
  Stop();
}

bool Server::Start(std::string& error) {
  PreparedDirectory dir = PreparePrivateDirectory(deviceDirectory_);
  if (!dir.ok) {
    error = Format("device directory refused: %s", dir.error);
    return false;
  }
  createdDeviceDirectory_ = dir.created;
  started_ = true;

  controlPath_ = deviceDirectory_ + "/" + std::string(wire::kControlSocketName);
  if (SomeoneListens(controlPath_)) {
    error = Format("another emulator is serving %s", deviceDirectory_);
    createdDeviceDirectory_ = false;  // not ours to clean up now
    started_ = false;
    return false;
  }

  classFolder_ = deviceDirectory_ + "/" + std::string(port::kBridgeInterfaceClass);
  PreparedDirectory folder = PreparePrivateDirectory(classFolder_);
  if (!folder.ok) {
    error = Format("interface folder refused: %s", folder.error);
    Stop();
    return false;
  }
  createdClassFolder_ = folder.created;
  // Sockets left by an emulator that did not get to clean up would show as dead bridges.
  if (DIR* d = ::opendir(classFolder_.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string path = classFolder_ + "/" + e->d_name;
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
    }
    ::closedir(d);
  }
  // The longest entry name must fit a socket address.
  sockaddr_un probe{};
  if (!FillAddress(classFolder_ + "/" + wire::InterfaceEntryName(kMaxSlot, 999999999), probe)) {
    error = Format("device directory path too long for socket names: %s", deviceDirectory_);
    Stop();
    return false;
  }

  stateDirectory_ =
      options_.stateDirectory.empty() ? DefaultStateDirectory() : options_.stateDirectory;
  if (!MakeDirectories(stateDirectory_, error)) {
    error = Format("state directory: %s", error);
    Stop();
    return false;
  }

  for (std::uint32_t slot = 0; slot < options_.bridges.size(); ++slot) {
    if (!AddBridge(slot, options_.bridges[slot], error)) {
      Stop();
      return false;
    }
  }

  // The control socket comes last: once it answers, every bridge is there.
  controlFd_ = Listen(controlPath_, error);
  if (controlFd_ < 0) {
    Stop();
    return false;
  }
  return true;
}

bool Server::AddBridge(std::uint32_t slot, const BridgeSpec& spec, std::string& error) {
  const std::uint32_t instance = spec.instance != 0 ? spec.instance : 1001 + slot;
  for (const auto& [s, other] : bridges_) {
    if (s != slot && other.instance == instance) {
      error = Format("device-instance number %u is taken by bridge %u", instance, s);
      return false;
    }
  }
  FlashStore flash(Format("%s/bridge-%04u.rec", stateDirectory_, slot));
  if (spec.record && !flash.Store(*spec.record)) {
    error = Format("cannot write %s", flash.Path());
    return false;
  }
  Bridge& b = bridges_[slot];
  b.slot = slot;
  b.instance = instance;
  b.chip = std::make_unique<EmulatedChip>(spec.properties, std::move(flash));
  b.held = spec.held;
  if (!OpenListener(b, error)) {
    bridges_.erase(slot);
    return false;
  }
  return true;
}

bool Server::OpenListener(Bridge& b, std::string& error) {
  b.socketPath = classFolder_ + "/" + wire::InterfaceEntryName(b.slot, b.instance);
  b.listenFd = Listen(b.socketPath, error);
  if (b.listenFd < 0) {
    b.state = Bridge::State::Unplugged;
    return false;
  }
  b.state = Bridge::State::Present;
  return true;
}

void Server::CloseListener(Bridge& b) {
  if (b.listenFd >= 0) {
    ::close(b.listenFd);
    ::unlink(b.socketPath.c_str());
    b.listenFd = -1;
  }
}

void Server::BeginRestart(Bridge& b) {
  // The entry goes before the client can see the reply: whoever enumerates after the reply
  // must not find a bridge that is about to vanish.
  CloseListener(b);
  b.state = Bridge::State::Restarting;
  b.backAt = Clock::now() + std::chrono::milliseconds(options_.restartMs);
}

void Server::Unplug(Bridge& b) {
  CloseListener(b);
  b.state = Bridge::State::Unplugged;
  if (b.client != 0) {
    if (const auto it = connections_.find(b.client); it != connections_.end()) Kill(it->second);
    b.client = 0;
  }
}

void Server::Stop() {
  if (!started_) return;
  started_ = false;
  for (auto& [id, c] : connections_) {
    if (!c.dead) ::close(c.fd);
  }
  connections_.clear();
  for (auto& [slot, b] : bridges_) CloseListener(b);
  bridges_.clear();
  if (controlFd_ >= 0) {
    ::close(controlFd_);
    ::unlink(controlPath_.c_str());
    controlFd_ = -1;
  }
  if (createdClassFolder_) ::rmdir(classFolder_.c_str());
  if (createdDeviceDirectory_) ::rmdir(deviceDirectory_.c_str());
}

void Server::Run(int stopFd) {
  std::vector<pollfd> fds;
  // What each pollfd stands for: -1 stop, -2 control listener, slot for a bridge listener
  // (kind 0), connection id (kind 1).
  struct Source {
    int kind;
    std::uint64_t key;
  };
  std::vector<Source> sources;
  for (;;) {
    fds.clear();
    sources.clear();
    fds.push_back({stopFd, POLLIN, 0});
    sources.push_back({-1, 0});
    const bool accepting = Clock::now() >= acceptPausedUntil_;
    if (accepting) {
      fds.push_back({controlFd_, POLLIN, 0});
      sources.push_back({-2, 0});
    }
    for (auto& [slot, b] : bridges_) {
      if (b.listenFd < 0 || !accepting) continue;
      fds.push_back({b.listenFd, POLLIN, 0});
      sources.push_back({0, slot});
    }
    for (auto& [id, c] : connections_) {
      short events = POLLRDHUP;
      if (c.outSent < c.out.size()) {
        events |= POLLOUT;
      } else if (!c.dueAt && !c.closeAfterFlush) {
        events |= POLLIN;
      }
      fds.push_back({c.fd, events, 0});
      sources.push_back({1, id});
    }

    const int n = ::poll(fds.data(), fds.size(), PollTimeoutMs());
    if (n < 0 && errno != EINTR) return;

    for (std::size_t i = 0; n > 0 && i < fds.size(); ++i) {
      const short re = fds[i].revents;
      if (re == 0) continue;
      const Source s = sources[i];
      if (s.kind == -1) return;
      if (s.kind == -2) {
        AcceptControl();
      } else if (s.kind == 0) {
        if (const auto it = bridges_.find(static_cast<std::uint32_t>(s.key));
            it != bridges_.end() && it->second.listenFd == fds[i].fd) {
          AcceptClients(it->second);
        }
      } else {
        const auto it = connections_.find(s.key);
        if (it == connections_.end() || it->second.dead) continue;
        Connection& c = it->second;
        if (re & POLLOUT) {
          Flush(c);
          // Requests that arrived behind the one just answered.
          if (!c.dead && !c.control && c.outSent == c.out.size()) Pump(c);
        }
        if (!c.dead && (re & (POLLIN | POLLHUP | POLLERR | POLLRDHUP))) {
          if (c.control || (!c.dueAt && c.outSent == c.out.size())) {
            Receive(c);
          } else if (re & (POLLHUP | POLLERR | POLLRDHUP)) {
            // The client left while its reply was still held back or going out.
            Kill(c);
          }
        }
      }
    }
    RunTimers();
    for (auto it = connections_.begin(); it != connections_.end();) {
      it = it->second.dead ? connections_.erase(it) : std::next(it);
    }
  }
}

int Server::PollTimeoutMs() const {
  std::optional<Clock::time_point> next;
  const auto consider = [&next](Clock::time_point t) {
    if (!next || t < *next) next = t;
  };
  for (const auto& [slot, b] : bridges_) {
    if (b.state == Bridge::State::Restarting) consider(b.backAt);
  }
  if (acceptPausedUntil_ > Clock::now()) consider(acceptPausedUntil_);
  for (const auto& [id, c] : connections_) {
    if (c.dueAt) consider(*c.dueAt);
    if (c.control) consider(c.expiresAt);
  }
  if (!next) return -1;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, 60000));
}

void Server::RunTimers() {
  const auto now = Clock::now();
  for (auto& [slot, b] : bridges_) {
    if (b.state != Bridge::State::Restarting || now < b.backAt) continue;
    b.chip->PowerUp();
    std::string error;
    if (!OpenListener(b, error)) std::fprintf(stderr, "kl80x-emulator: %s\n", error.c_str());
  }
  for (auto& [id, c] : connections_) {
    if (c.dead) continue;
    if (c.control && now >= c.expiresAt) {
      Kill(c);
    } else if (c.dueAt && now >= *c.dueAt) {
      Pump(c);
    }
  }
}

void Server::AcceptClients(Bridge& b) {
  for (;;) {
    const int fd = ::accept4(b.listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      // Out of descriptors: the rest wait in the backlog, and the listeners rest a moment so
      // that their readiness does not spin the loop.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        acceptPausedUntil_ = Clock::now() + kAcceptPause;
      return;
    }
    if (b.client != 0 && !b.held) ReleaseIfClientLeft(b);
    if (b.held || b.client != 0) {
      // Opened elsewhere: the greeting says so, then the connection ends.
      const wire::HeaderBytes busy =
          wire::Encode(wire::MakeGreeting(port::win32::kSharingViolation, b.instance));
      [[maybe_unused]] const ssize_t w =
          ::send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      ::close(fd);
      continue;
    }
    const std::uint64_t id = nextConnection_++;
    Connection& c = connections_[id];
    c.id = id;
    c.fd = fd;
    c.slot = b.slot;
    c.attached = true;
    b.client = id;
    Append(c.out, wire::Encode(wire::MakeGreeting(0, b.instance)));
    Flush(c);
  }
}

void Server::ReleaseIfClientLeft(Bridge& b) {
  // A client that closed its end may not have been read yet in this round of the loop; its
  // close happened before this connect, so the kernel already shows the hang-up.
  const auto it = connections_.find(b.client);
  if (it == connections_.end() || it->second.dead) {
    b.client = 0;
    return;
  }
  pollfd p{it->second.fd, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) Kill(it->second);
}

void Server::AcceptControl() {
  for (;;) {
    const int fd = ::accept4(controlFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        acceptPausedUntil_ = Clock::now() + kAcceptPause;
      return;
    }
    const std::uint64_t id = nextConnection_++;
    Connection& c = connections_[id];
    c.id = id;
    c.fd = fd;
    c.control = true;
    c.expiresAt = Clock::now() + kControlDeadline;
  }
}

void Server::Receive(Connection& c) {
  for (;;) {
    // Bridge clients: never more than the frame at hand plus one chunk. Control: one request.
    std::size_t want = kReadChunk;
    if (c.control) {
      want = kMaxControlRequest + 1 - c.inUsed;
    } else if (c.inUsed >= wire::kHeaderSize) {
      if (const auto h = wire::Decode(
              std::span<const std::uint8_t, wire::kHeaderSize>(c.in.data(), wire::kHeaderSize))) {
        const std::size_t frame = wire::kHeaderSize + h->payloadLength;
        if (frame > c.inUsed) want = std::max(kReadChunk, frame - c.inUsed);
      }
    }
    if (c.in.size() < c.inUsed + want) c.in.resize(c.inUsed + want);
    const ssize_t r = ::recv(c.fd, c.in.data() + c.inUsed, want, 0);
    if (r > 0) {
      c.inUsed += static_cast<std::size_t>(r);
      if (c.control) {
        if (c.inUsed > kMaxControlRequest) {
          Kill(c);
          return;
        }
        continue;
      }
      Pump(c);
      if (c.dead || c.dueAt || c.outSent < c.out.size() || c.closeAfterFlush) return;
      continue;
    }
    if (r == 0) {
      if (c.control) {
        HandleControl(c);
      } else {
        Kill(c);  // the client closed: the bridge is free again
      }
      return;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) Kill(c);
    return;
  }
}

void Server::Pump(Connection& c) {
  while (!c.dead && c.outSent == c.out.size() && !c.closeAfterFlush) {
    if (c.inUsed < wire::kHeaderSize) return;
    const auto h = wire::Decode(
        std::span<const std::uint8_t, wire::kHeaderSize>(c.in.data(), wire::kHeaderSize));
    if (!h || h->kind != wire::FrameKind::Request) {
      Kill(c);  // not our protocol: this connection ends, nothing else is touched
      return;
    }
    const std::size_t frame = wire::kHeaderSize + h->payloadLength;
    if (c.inUsed < frame) return;
    const auto bit = bridges_.find(c.slot);
    if (!c.attached || bit == bridges_.end()) {
      Kill(c);
      return;
    }
    Bridge& b = bit->second;
    if (b.delayMs > 0) {
      const auto now = Clock::now();
      if (!c.dueAt) c.dueAt = now + std::chrono::milliseconds(b.delayMs);
      if (now < *c.dueAt) return;
    }
    c.dueAt.reset();

    DriverReply reply = b.chip->Handle(
        h->code, std::span<const std::uint8_t>(c.in.data() + wire::kHeaderSize, h->payloadLength),
        h->outSize);
    std::memmove(c.in.data(), c.in.data() + frame, c.inUsed - frame);
    c.inUsed -= frame;

    c.out.clear();
    c.outSent = 0;
    Append(c.out, wire::Encode(wire::MakeReply(h->sequence, reply.status,
                                               static_cast<std::uint32_t>(reply.data.size()))));
    if (reply.status == 0) c.out.insert(c.out.end(), reply.data.begin(), reply.data.end());
    if (reply.restart) {
      BeginRestart(b);
      b.client = 0;
      c.attached = false;
      c.closeAfterFlush = true;
    }
    Flush(c);
  }
}

void Server::Flush(Connection& c) {
  while (c.outSent < c.out.size()) {
    const ssize_t w =
        ::send(c.fd, c.out.data() + c.outSent, c.out.size() - c.outSent, MSG_NOSIGNAL);
    if (w > 0) {
      c.outSent += static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // poll says when to go on
    Kill(c);
    return;
  }
  c.out.clear();
  c.outSent = 0;
  if (c.closeAfterFlush) Kill(c);
}

void Server::Kill(Connection& c) {
  if (c.dead) return;
  c.dead = true;
  ::close(c.fd);
  if (c.attached) {
    if (const auto it = bridges_.find(c.slot); it != bridges_.end() && it->second.client == c.id)
      it->second.client = 0;
    c.attached = false;
  }
}

void Server::HandleControl(Connection& c) {
  std::vector<std::string> args;
  std::size_t start = 0;
  for (std::size_t i = 0; i < c.inUsed; ++i) {
    if (c.in[i] != 0) continue;
    args.emplace_back(reinterpret_cast<const char*>(c.in.data() + start), i - start);
    start = i + 1;
  }
  std::string output;
  bool ok = false;
  if (start != c.inUsed) {
    output = "malformed control request\n";
  } else {
    ok = Execute(args, output);
  }
  const std::string head = ok ? "OK\n" : "ERROR\n";
  c.out.assign(head.begin(), head.end());
  c.out.insert(c.out.end(), output.begin(), output.end());
  c.outSent = 0;
  c.closeAfterFlush = true;
  Flush(c);
}

Server::Bridge* Server::FindBridge(const std::string& index, std::string& error) {
  std::uint32_t slot = 0;
  if (!ParseDecimal(index, kMaxSlot, slot)) {
    error = Format("bad bridge index: %s\n", index);
    return nullptr;
  }
  const auto it = bridges_.find(slot);
  if (it == bridges_.end()) {
    error = Format("no bridge %u\n", slot);
    return nullptr;
  }
  return &it->second;
}

std::string Server::ListLine(const Bridge& b) const {
  const EmulatedChip& chip = *b.chip;
  const BridgeProperties& p = chip.Properties();
  const std::uint8_t det = chip.Running().FlashEEPROMDetection;
  const char* state = b.state == Bridge::State::Present      ? "present"
                      : b.state == Bridge::State::Restarting ? "restarting"
                                                             : "unplugged";
  return Format(
      "%u %s instance=%u variant=%u firmware=0x%04X driver=0x%08X bcdusb=0x%04X "
      "gpio-strapped=%s gpio0=%u gpio1=%u open=%s held=%s delay=%u config=%s validity=%s "
      "checksum=%s id=0x%08X serial=%s description=\"%s\" path=%s\n",
      b.slot, state, b.instance, p.variant, p.firmwareVersion, p.driverVersion, p.bcdUSB,
      YesNo(p.gpioStrapped), p.gpio0 ? 1u : 0u, p.gpio1 ? 1u : 0u, YesNo(b.client != 0),
      YesNo(b.held), b.delayMs, (det & kCustomConfigUsed) ? "CUSTOM" : "DEFAULT",
      (det & kCustomConfigInvalid) ? "Invalid" : "Valid",
      (det & kCustomChecksumInvalid) ? "Invalid" : "Valid", chip.Id(), chip.SerialNumber(),
      chip.Description(), b.socketPath);
}

bool Server::Execute(const std::vector<std::string>& args, std::string& out) {
  out.clear();
  if (args.empty()) {
    out = "no command; see kl80x-emulator --help\n";
    return false;
  }
  const std::string& cmd = args[0];
  const auto arity = [&](std::size_t n, const char* usage) {
    if (args.size() == n + 1) return true;
    out = Format("usage: ctl %s\n", usage);
    return false;
  };

  if (cmd == "list") {
    if (!arity(0, "list")) return false;
    for (const auto& [slot, b] : bridges_) out += ListLine(b);
    return true;
  }

  if (cmd == "plug") {
    std::optional<std::uint32_t> slot;
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (args[i] != "--slot") continue;
      std::uint32_t s = 0;
      if (i + 1 >= args.size() || !ParseDecimal(args[i + 1], kMaxSlot, s)) {
        out = "bad value for --slot\n";
        return false;
      }
      slot = s;
    }
    BridgeSpec spec;
    const auto existing = slot ? bridges_.find(*slot) : bridges_.end();
    if (existing != bridges_.end()) {
      if (existing->second.state != Bridge::State::Unplugged) {
        out = Format("bridge %u is plugged in\n", *slot);
        return false;
      }
      spec.properties = existing->second.chip->Properties();
      spec.instance = existing->second.instance;
    } else {
      spec.properties = options_.defaults.properties;
    }
    const std::span<const std::string> rest(args.begin() + 1, args.end());
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] == "--slot") {
        ++i;
        continue;
      }
      std::string error;
      const int taken = ParseBridgeOption(rest, i, spec, error);
      if (taken <= 0) {
        out = taken < 0 ? error + "\n" : Format("unknown plug option: %s\n", rest[i]);
        return false;
      }
    }
    if (!slot) {
      slot = bridges_.empty() ? 0 : bridges_.rbegin()->first + 1;
      if (*slot > kMaxSlot) {
        out = "no free slot\n";
        return false;
      }
    }
    if (existing != bridges_.end()) {
      Bridge& b = existing->second;
      const std::uint32_t instance = spec.instance;
      for (const auto& [s, other] : bridges_) {
        if (s != b.slot && other.instance == instance) {
          out = Format("device-instance number %u is taken by bridge %u\n", instance, s);
          return false;
        }
      }
      b.instance = instance;
      b.chip->Properties() = spec.properties;
      b.chip->PowerUp();
      std::string error;
      if (!OpenListener(b, error)) {
        out = error + "\n";
        return false;
      }
    } else {
      std::string error;
      if (!AddBridge(*slot, spec, error)) {
        out = error + "\n";
        return false;
      }
    }
    out = Format("%u\n", *slot);
    return true;
  }

  constexpr std::string_view kIndexed[] = {"unplug",    "hold", "release", "dump",
                                           "restart",   "fail", "delay",   "fail-register",
                                           "fail-info", "set"};
  if (std::find(std::begin(kIndexed), std::end(kIndexed), cmd) == std::end(kIndexed)) {
    out = Format("unknown command: %s; see kl80x-emulator --help\n", cmd);
    return false;
  }
  if (args.size() < 2) {
    out = Format("usage: ctl %s INDEX ...\n", cmd);
    return false;
  }
  std::string error;
  Bridge* b = FindBridge(args[1], error);

  if (cmd == "unplug" || cmd == "hold" || cmd == "release" || cmd == "dump" || cmd == "restart") {
    if (!arity(1, Format("%s INDEX", cmd).c_str())) return false;
    if (!b) {
      out = error;
      return false;
    }
    if (cmd == "unplug") {
      if (b->state == Bridge::State::Unplugged) {
        out = Format("bridge %u is not plugged in\n", b->slot);
        return false;
      }
      Unplug(*b);
    } else if (cmd == "hold" || cmd == "release") {
      b->held = cmd == "hold";
    } else if (cmd == "dump") {
      out = RecordHex(b->chip->Stored().record);
    } else {
      if (b->state != Bridge::State::Present) {
        out = Format("bridge %u is not present\n", b->slot);
        return false;
      }
      if (b->client != 0) {
        if (const auto it = connections_.find(b->client); it != connections_.end())
          Kill(it->second);
      }
      BeginRestart(*b);
    }
    return true;
  }

  if (cmd == "fail") {
    if (!arity(4, "fail INDEX FUNCTION COUNT ERROR")) return false;
    if (!b) {
      out = error;
      return false;
    }
    const auto function = ParseFunction(args[2]);
    std::uint32_t count = 0, code = 0;
    if (!function) {
      out = Format("unknown function: %s\n", args[2]);
      return false;
    }
    if (!ParseDecimal(args[3], 1000000, count) ||
        !(ParseDecimal(args[4], 0xFFFFFFFFu, code) ||
          (args[4].size() > 2 && args[4][1] == 'x' && ParseHex(args[4], 0xFFFFFFFFu, code))) ||
        (count > 0 && code == 0)) {
      out = "COUNT must be a number, ERROR a non-zero system error\n";
      return false;
    }
    auto& pending = b->chip->InjectedFaults().failNext;
    if (count == 0) {
      pending.erase(*function);
    } else {
      pending[*function] = {static_cast<int>(count), code};
    }
    return true;
  }

  if (cmd == "delay") {
    if (!arity(2, "delay INDEX MS")) return false;
    if (!b) {
      out = error;
      return false;
    }
    if (!ParseDecimal(args[2], 600000, b->delayMs)) {
      out = "MS must be 0 to 600000\n";
      return false;
    }
    return true;
  }

  if (cmd == "fail-register" || cmd == "fail-info") {
    if (!arity(2, Format("%s INDEX on|off", cmd).c_str())) return false;
    if (!b) {
      out = error;
      return false;
    }
    Faults& f = b->chip->InjectedFaults();
    bool& flag = cmd == "fail-register" ? f.failRegister : f.failInformation;
    if (!ParseOnOff(args[2], flag)) {
      out = "expected on or off\n";
      return false;
    }
    out = Format("%s %s\n", cmd, OnOff(flag));
    return true;
  }

  if (cmd == "set") {
    if (!arity(3, "set INDEX KEY VALUE")) return false;
    if (!b) {
      out = error;
      return false;
    }
    const std::string& key = args[2];
    const std::string& v = args[3];
    BridgeProperties p = b->chip->Properties();
    std::uint32_t n = 0;
    bool ok = false;
    if (key == "variant") {
      ok = ParseDecimal(v, 801, n) && (n == 800 || n == 801);
      if (ok) p.variant = n;
    } else if (key == "firmware") {
      ok = ParseHex(v, 0xFFFFFFFFu, p.firmwareVersion);
    } else if (key == "driver-version") {
      ok = ParseHex(v, 0xFFFFFFFFu, p.driverVersion);
    } else if (key == "bcdusb") {
      ok = ParseHex(v, 0xFFFF, n);
      if (ok) p.bcdUSB = static_cast<std::uint16_t>(n);
    } else if (key == "gpio-strapped" || key == "gpio0" || key == "gpio1") {
      bool level = false;
      ok = ParseOnOff(v, level);
      (key == "gpio-strapped" ? p.gpioStrapped : key == "gpio0" ? p.gpio0 : p.gpio1) = level;
    } else if (key == "record") {
      ChipConfigurationBytes record{};
      if (!ParseRecordHex(v, record)) {
        out = "record must be 304 hex digits\n";
        return false;
      }
      if (!b->chip->Program(record)) {
        out = Format("cannot write %s\n", b->chip->Flash().Path());
        return false;
      }
      ok = true;
    } else {
      out = Format("unknown key: %s\n", key);
      return false;
    }
    if (!ok) {
      out = Format("bad value for %s: %s\n", key, v);
      return false;
    }
    b->chip->Properties() = p;
    b->chip->PowerUp();
    return true;
  }

  out = Format("unknown command: %s; see kl80x-emulator --help\n", cmd);
  return false;
}

int RunControlClient(const std::vector<std::string>& args, const std::string& deviceDirectory) {
  const std::string path = deviceDirectory + "/" + std::string(wire::kControlSocketName);
  sockaddr_un addr{};
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || !FillAddress(path, addr) ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "kl80x-emulator ctl: no emulator is serving %s\n",
                 deviceDirectory.c_str());
    if (fd >= 0) ::close(fd);
    return 2;
  }
  std::string request;
  for (const std::string& a : args) {
    request += a;
    request.push_back('\0');
  }
  timeval tv{};
  tv.tv_sec = 5;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t w = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (w <= 0) {
      if (w < 0 && errno == EINTR) continue;
      std::fprintf(stderr, "kl80x-emulator ctl: lost the emulator\n");
      ::close(fd);
      return 2;
    }
    sent += static_cast<std::size_t>(w);
  }
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buffer[4096];
  for (;;) {
    const ssize_t r = ::recv(fd, buffer, sizeof buffer, 0);
    if (r > 0) {
      reply.append(buffer, static_cast<std::size_t>(r));
      if (reply.size() > (16u << 20)) break;
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fd);
  const bool ok = reply.starts_with("OK\n");
  if (!ok && !reply.starts_with("ERROR\n")) {
    std::fprintf(stderr, "kl80x-emulator ctl: no answer from the emulator\n");
    return 2;
  }
  const std::string_view text = std::string_view(reply).substr(ok ? 3 : 6);
  std::fwrite(text.data(), 1, text.size(), ok ? stdout : stderr);
  return ok ? 0 : 1;
}

}  // namespace kl80x::emulator
