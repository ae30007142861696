// SPDX-License-Identifier: MIT
// The serving loop: one epoll loop over the bridges' sockets, their connections and the control
// socket, with a timer heap for restarts and held replies. One subject: every part runs on the
// loop's thread and shares its state, so splitting it would only move that state into headers.
#include "server.h"

#include <dirent.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "directories.h"
#include "kl80x/log/format.h"
#include "kl80x/port/driver_port.h"
#include "kl80x/port/emulator_lock.h"
#include "kl80x/port/wire.h"
#include "unix_socket.h"

namespace kl80x::emulator {
namespace {

namespace wire = port::wire;

constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kMaxControlRequest = 64 * 1024;
// All control connections together; beyond it the newest bytes end their connection.
constexpr std::size_t kMaxControlBytes = 16u << 20;
constexpr auto kControlIdle = std::chrono::seconds(10);
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr int kMaxEvents = 64;
constexpr std::uint32_t kIn = EPOLLIN, kOut = EPOLLOUT, kReadHangUp = EPOLLRDHUP;

// What an epoll entry stands for: the kind in the top bits, a slot or connection id below.
constexpr std::uint64_t kTokenStop = 0;
constexpr std::uint64_t kTokenControl = 1;
constexpr std::uint64_t kTokenTimer = 2;
constexpr std::uint64_t kTokenFlushed = 3;
constexpr std::uint64_t kBridgeTag = 1ull << 62;
constexpr std::uint64_t kConnectionTag = 2ull << 62;
constexpr std::uint64_t kTagMask = 3ull << 62;

void Append(std::vector<std::uint8_t>& out, const wire::HeaderBytes& header) {
  out.insert(out.end(), header.begin(), header.end());
}

bool OutOfDescriptors() {
  return errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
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
  epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epollFd_ < 0) {
    error = Format("epoll: %s", std::string(std::strerror(errno)));
    Stop();
    return false;
  }
  // steady_clock is CLOCK_MONOTONIC, so the heap's moments set the timer file as they are.
  timerFd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (timerFd_ >= 0) Watch(timerFd_, kTokenTimer, EPOLLIN);

  flusher_ = std::make_unique<Flusher>();
  if (!flusher_->Start(error)) {
    Stop();
    return false;
  }
  Watch(flusher_->EventFd(), kTokenFlushed, EPOLLIN);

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
  // Held from here on: while it is, enumeration takes the socket files for live bridges.
  lockFd_ = port::HoldEmulatorLock(classFolder_);
  if (lockFd_ < 0) {
    error = Format("cannot lock the interface folder: %s", std::string(std::strerror(errno)));
    Stop();
    return false;
  }
  // The longest entry name must fit a socket address.
  if (!FitsSocketAddress(classFolder_ + "/" + wire::InterfaceEntryName(kMaxSlot, kMaxInstance) +
                         ".")) {
    error = Format("device directory path too long for socket names: %s", deviceDirectory_);
    Stop();
    return false;
  }

  std::string stateProblem;
  stateDirectory_ = options_.stateDirectory.empty() ? DefaultStateDirectory(stateProblem)
                                                    : options_.stateDirectory;
  // The flash files are ours alone: a folder others can write could hold planted links.
  stateFolder_ = std::make_shared<platform::Directory>();
  if (stateProblem.empty()) stateProblem = OpenStateDirectory(stateDirectory_, *stateFolder_);
  if (!stateProblem.empty()) {
    error = Format("state directory refused: %s", stateProblem);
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
  Watch(controlFd_, kTokenControl, EPOLLIN);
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
  FlashStore flash(stateFolder_, Format("bridge-%04u.rec", slot));
  std::string problem;
  if (spec.record && !flash.Store(*spec.record, &problem)) {
    error = problem;
    return false;
  }
  Bridge& b = bridges_[slot];
  b.slot = slot;
  b.instance = instance;
  b.chip = std::make_unique<EmulatedChip>(spec.properties, std::move(flash));
  b.held = spec.held;
  b.state = Bridge::State::Unbound;
  if (options_.binding.Binds(b.chip->Id()) && !OpenListener(b, error)) {
    bridges_.erase(slot);
    return false;
  }
  return true;
}

bool Server::OpenListener(Bridge& b, std::string& error) {
  b.socketPath = classFolder_ + "/" + wire::InterfaceEntryName(b.slot, b.instance);
  if (b.readyFd >= 0 && b.readyPath == b.socketPath && Reveal(b.socketPath, error)) {
    b.listenFd = b.readyFd;
    b.readyFd = -1;
  } else {
    DiscardReturn(b);
    b.listenFd = Listen(b.socketPath, error);
  }
  if (b.listenFd < 0) {
    b.state = Bridge::State::Unplugged;
    return false;
  }
  Watch(b.listenFd, kBridgeTag | b.slot, accepting_ ? kIn : 0u);
  b.state = Bridge::State::Present;
  return true;
}

void Server::CloseListener(Bridge& b) {
  DiscardReturn(b);
  if (b.listenFd >= 0) {
    // The entry goes first: a socket file in a locked folder is taken for a listening one.
    ::unlink(b.socketPath.c_str());
    ::close(b.listenFd);  // closing also takes it out of the epoll set
    b.listenFd = -1;
  }
}

void Server::DropClient(Bridge& b) {
  if (b.client == 0) return;
  if (Connection* c = FindConnection(b.client)) Kill(*c);
  b.client = 0;
}

void Server::BeginRestart(Bridge& b) {
  // The entry goes before the client can see the reply: whoever enumerates after the reply
  // must not find a bridge that is about to vanish.
  CloseListener(b);
  b.state = Bridge::State::Restarting;
  b.backAt = Clock::now() + std::chrono::milliseconds(options_.restartMs);
  Schedule(b.backAt, TimerKind::BridgeBack, b.slot);
}

void Server::StartFlush(Bridge& b) {
  std::optional<FlashFlush> flush = b.chip->TakeFlush();
  if (!flush) return;
  int& failures = b.chip->InjectedFaults().failFlushes;
  const bool fail = failures > 0;
  if (fail) --failures;
  // The slot in the low half, so that a result finds its bridge; a newer flush (or a bridge
  // plugged anew) no longer matches an older key.
  b.flushKey = (nextFlush_++ << 32) | b.slot;
  flusher_->Submit(b.flushKey, b.slot, std::move(*flush), fail);
}

void Server::FlushesDone() {
  const auto now = Clock::now();
  for (const Flusher::Result& r : flusher_->TakeResults()) {
    const auto it = bridges_.find(static_cast<std::uint32_t>(r.key & 0xFFFFFFFFu));
    if (it == bridges_.end() || it->second.flushKey != r.key) continue;
    Bridge& b = it->second;
    b.flushKey = 0;
    if (!r.ok) {
      std::fprintf(stderr, "kl80x-emulator: bridge %u: %s; it comes back with a bad checksum\n",
                   b.slot, r.why.c_str());
      b.chip->FlushFailed();
    }
    if (b.state == Bridge::State::Restarting && now >= b.backAt) ReturnFromRestart(b);
  }
}

void Server::ReturnFromRestart(Bridge& b) {
  b.chip->PowerUp();
  b.state = Bridge::State::Unbound;
  Settle(b);
  DiscardReturn(b);  // unused when it came back with an identity nobody binds
}

void Server::PrepareReturn(Bridge& b) {
  if (b.state != Bridge::State::Restarting || b.readyFd >= 0) return;
  std::string ignored;  // without it the return makes its socket then
  b.readyPath = classFolder_ + "/" + wire::InterfaceEntryName(b.slot, b.instance);
  b.readyFd = ListenHidden(b.readyPath, ignored);
}

void Server::DiscardReturn(Bridge& b) {
  if (b.readyFd < 0) return;
  ForgetHidden(b.readyPath);
  ::close(b.readyFd);
  b.readyFd = -1;
}

void Server::Unplug(Bridge& b) {
  CloseListener(b);
  b.state = Bridge::State::Unplugged;
  DropClient(b);
}

void Server::Settle(Bridge& b) {
  const bool bound = options_.binding.Binds(b.chip->Id());
  if (b.state == Bridge::State::Present && !bound) {
    // The driver lets go of it: its session ends as if it had been unplugged.
    DropClient(b);
    CloseListener(b);
    b.state = Bridge::State::Unbound;
  } else if (b.state == Bridge::State::Unbound && bound) {
    std::string error;
    if (!OpenListener(b, error)) std::fprintf(stderr, "kl80x-emulator: %s\n", error.c_str());
  }
}

void Server::RebindAll() {
  for (auto& [slot, b] : bridges_) Settle(b);
}

void Server::Stop() {
  if (!started_) return;
  started_ = false;
  for (auto& [id, c] : connections_) {
    if (!c.dead) ::close(c.fd);
  }
  connections_.clear();
  dead_.clear();
  // Every flush handed over is done before the flash files' folder is let go.
  flusher_.reset();
  for (auto& [slot, b] : bridges_) CloseListener(b);
  bridges_.clear();
  if (controlFd_ >= 0) {
    ::close(controlFd_);
    ::unlink(controlPath_.c_str());
    controlFd_ = -1;
  }
  if (timerFd_ >= 0) {
    ::close(timerFd_);
    timerFd_ = -1;
    timerFdAt_ = Clock::time_point::max();
  }
  if (epollFd_ >= 0) {
    ::close(epollFd_);
    epollFd_ = -1;
  }
  if (lockFd_ >= 0) {
    ::unlink((classFolder_ + "/" + std::string(port::kEmulatorLockName)).c_str());
    ::close(lockFd_);
    lockFd_ = -1;
  }
  if (createdClassFolder_) ::rmdir(classFolder_.c_str());
  if (createdDeviceDirectory_) ::rmdir(deviceDirectory_.c_str());
}

void Server::Watch(int fd, std::uint64_t token, std::uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = token;
  if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0)
    std::fprintf(stderr, "kl80x-emulator: epoll_ctl: %s\n", std::strerror(errno));
}

void Server::UpdateInterest(Connection& c) {
  if (c.dead) return;
  std::uint32_t want = 0;
  if (c.control) {
    want = c.outSent < c.out.size() ? kOut : c.handled ? 0u : kIn;
  } else if (c.outSent < c.out.size()) {
    want = kOut | kReadHangUp;
  } else if (!c.dueAt && !c.closeAfterFlush) {
    want = kIn | kReadHangUp;
  } else {
    want = kReadHangUp;  // a held-back reply: only its client leaving matters now
  }
  if (want == c.events) return;
  epoll_event ev{};
  ev.events = want;
  ev.data.u64 = kConnectionTag | c.id;
  if (::epoll_ctl(epollFd_, EPOLL_CTL_MOD, c.fd, &ev) == 0) c.events = want;
}

void Server::SetAccepting(bool accepting) {
  if (accepting_ == accepting) return;
  accepting_ = accepting;
  const auto modify = [&](int fd, std::uint64_t token) {
    epoll_event ev{};
    ev.events = accepting ? kIn : 0u;
    ev.data.u64 = token;
    ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd, &ev);
  };
  if (controlFd_ >= 0) modify(controlFd_, kTokenControl);
  for (auto& [slot, b] : bridges_) {
    if (b.listenFd >= 0) modify(b.listenFd, kBridgeTag | slot);
  }
}

void Server::PauseAccepting() {
  // Out of descriptors: the rest wait in the backlog, and the listeners rest a moment so that
  // their readiness does not spin the loop.
  acceptPausedUntil_ = Clock::now() + kAcceptPause;
  SetAccepting(false);
  Schedule(acceptPausedUntil_, TimerKind::AcceptResume, 0);
}

void Server::Schedule(Clock::time_point at, TimerKind kind, std::uint64_t key) {
  timers_.push({at, kind, key});
}

Server::Connection* Server::FindConnection(std::uint64_t id) {
  const auto it = connections_.find(id);
  return it == connections_.end() || it->second.dead ? nullptr : &it->second;
}

void Server::Run(int stopFd) {
  Watch(stopFd, kTokenStop, EPOLLIN);
  epoll_event events[kMaxEvents];
  for (;;) {
    const int n = WaitForEvents(events, kMaxEvents);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == kTokenStop) {
        ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, stopFd, nullptr);
        return;
      }
      Dispatch(events[i].data.u64, events[i].events);
    }
    RunTimers();
    // Connections are erased only here, so that no event of this round finds one gone.
    for (std::uint64_t id : dead_) connections_.erase(id);
    dead_.clear();
  }
  ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, stopFd, nullptr);
}

void Server::Dispatch(std::uint64_t token, std::uint32_t re) {
  if (token == kTokenControl) {
    AcceptControl();
    return;
  }
  if (token == kTokenFlushed) {
    FlushesDone();
    return;
  }
  if (token == kTokenTimer) {
    // Read so that it stops being ready; the round's RunTimers does what is due.
    std::uint64_t expirations = 0;
    [[maybe_unused]] const ssize_t r = ::read(timerFd_, &expirations, sizeof expirations);
    return;
  }
  if ((token & kTagMask) == kBridgeTag) {
    const auto it = bridges_.find(static_cast<std::uint32_t>(token & ~kTagMask));
    if (it != bridges_.end() && it->second.listenFd >= 0) AcceptClients(it->second);
    return;
  }
  Connection* found = FindConnection(token & ~kTagMask);
  if (!found) return;
  Connection& c = *found;
  const std::uint32_t gone = EPOLLHUP | EPOLLERR | EPOLLRDHUP;
  if (re & EPOLLOUT) {
    Flush(c);
    // Requests that arrived behind the one just answered.
    if (!c.dead && !c.control && c.outSent == c.out.size()) Pump(c);
  }
  if (c.dead) return;
  if (c.control) {
    // A client that has sent its request may close its sending side: that is no hang-up.
    if (!c.handled && (re & (EPOLLIN | gone))) {
      ReceiveControl(c);
    } else if (re & (EPOLLHUP | EPOLLERR)) {
      Kill(c);
    }
  } else if (!c.dueAt && c.outSent == c.out.size() && !c.closeAfterFlush) {
    if (re & (EPOLLIN | gone)) Receive(c);
  } else if (re & gone) {
    Kill(c);  // the client left while its reply was still held back or going out
  }
  UpdateInterest(c);
}

int Server::WaitMs() const {
  if (timers_.empty()) return -1;
  const auto ms =
      std::chrono::ceil<std::chrono::milliseconds>(timers_.top().at - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, 60000));
}

int Server::WaitForEvents(epoll_event* events, int capacity) {
  if (timerFd_ < 0) return ::epoll_wait(epollFd_, events, capacity, WaitMs());
  constexpr Clock::time_point kNever = Clock::time_point::max();
  // A moment that has passed has fired: the timer file is no longer set to it.
  if (timerFdAt_ != kNever && timerFdAt_ <= Clock::now()) timerFdAt_ = kNever;
  const Clock::time_point due = timers_.empty() ? kNever : timers_.top().at;
  if (due != timerFdAt_) {
    itimerspec when{};  // all zero: disarmed
    if (due != kNever) {
      // At least 1 ns: a zero moment would disarm it (a moment passed fires at once).
      const auto ns = std::max<long long>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch()).count(), 1);
      when.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      when.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    }
    if (::timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &when, nullptr) != 0) {
      return ::epoll_wait(epollFd_, events, capacity, WaitMs());
    }
    timerFdAt_ = due;
  }
  return ::epoll_wait(epollFd_, events, capacity, -1);
}

void Server::RunTimers() {
  const auto now = Clock::now();
  // A timer whose object changed its mind since (a newer deadline, a bridge plugged anew) is
  // simply dropped: each one checks that its moment is still due.
  while (!timers_.empty() && timers_.top().at <= now) {
    const Timer t = timers_.top();
    timers_.pop();
    switch (t.kind) {
      case TimerKind::BridgeBack: {
        const auto it = bridges_.find(static_cast<std::uint32_t>(t.key));
        if (it == bridges_.end()) break;
        Bridge& b = it->second;
        // A flush still running ends the restart when it is done.
        if (b.state != Bridge::State::Restarting || now < b.backAt || b.flushKey != 0) break;
        ReturnFromRestart(b);
        break;
      }
      case TimerKind::RequestDue:
        if (Connection* c = FindConnection(t.key); c && c->dueAt && now >= *c->dueAt) {
          Pump(*c);
          UpdateInterest(*c);
        }
        break;
      case TimerKind::ControlIdle:
        if (Connection* c = FindConnection(t.key); c && now >= c->idleUntil) Kill(*c);
        break;
      case TimerKind::AcceptResume:
        if (now >= acceptPausedUntil_) SetAccepting(true);
        break;
    }
  }
}

void Server::AcceptClients(Bridge& b) {
  for (;;) {
    const int fd = ::accept4(b.listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      if (OutOfDescriptors()) PauseAccepting();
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
    Watch(fd, kConnectionTag | id, 0);
    Append(c.out, wire::Encode(wire::MakeGreeting(0, b.instance)));
    Flush(c);
    UpdateInterest(c);
  }
}

void Server::ReleaseIfClientLeft(Bridge& b) {
  // A client that closed its end may not have been read yet in this round of the loop; its
  // close happened before this connect, so the kernel already shows the hang-up.
  Connection* c = FindConnection(b.client);
  if (!c) {
    b.client = 0;
    return;
  }
  pollfd p{c->fd, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) Kill(*c);
}

void Server::AcceptControl() {
  for (;;) {
    const int fd = ::accept4(controlFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      if (OutOfDescriptors()) PauseAccepting();
      return;
    }
    const std::uint64_t id = nextConnection_++;
    Connection& c = connections_[id];
    c.id = id;
    c.fd = fd;
    c.control = true;
    c.idleUntil = Clock::now() + kControlIdle;
    Schedule(c.idleUntil, TimerKind::ControlIdle, id);
    Watch(fd, kConnectionTag | id, 0);
    UpdateInterest(c);
  }
}

void Server::ReceiveControl(Connection& c) {
  // Buffers grow with what arrives, so an idle connection costs next to nothing.
  std::uint8_t chunk[kReadChunk];
  for (;;) {
    const ssize_t r = ::recv(c.fd, chunk, sizeof chunk, 0);
    if (r > 0) {
      const auto got = static_cast<std::size_t>(r);
      if (c.inUsed + got > kMaxControlRequest || controlBytes_ + got > kMaxControlBytes) {
        Kill(c);
        return;
      }
      c.in.insert(c.in.end(), chunk, chunk + got);
      c.inUsed += got;
      controlBytes_ += got;
      c.idleUntil = Clock::now() + kControlIdle;
      Schedule(c.idleUntil, TimerKind::ControlIdle, c.id);
      continue;
    }
    if (r == 0) {
      HandleControl(c);
      return;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) Kill(c);
    return;
  }
}

void Server::Receive(Connection& c) {
  for (;;) {
    // Never more than the frame at hand plus one chunk.
    std::size_t want = kReadChunk;
    if (c.inUsed >= wire::kHeaderSize) {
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
      Pump(c);
      if (c.dead || c.dueAt || c.outSent < c.out.size() || c.closeAfterFlush) return;
      // A read that did not fill its room took all there was: one read per frame, and the
      // level-triggered wait reports what comes next, without a read that finds nothing.
      if (static_cast<std::size_t>(r) < want) return;
      continue;
    }
    if (r == 0) {
      Kill(c);  // the client closed: the bridge is free again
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
      if (!c.dueAt) {
        c.heldSince = now;
        c.dueAt = now + std::chrono::milliseconds(b.delayMs);
        Schedule(*c.dueAt, TimerKind::RequestDue, c.id);
      }
      if (now < *c.dueAt) return;
    }
    c.dueAt.reset();

    DriverReply reply = b.chip->Handle(
        h->code, std::span<const std::uint8_t>(c.in.data() + wire::kHeaderSize, h->payloadLength),
        h->outSize);
    ++b.served;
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
      Flush(c);
      StartFlush(b);
      PrepareReturn(b);
      return;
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
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // epoll says when to go on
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
  ::close(c.fd);  // also takes it out of the epoll set
  if (c.control) controlBytes_ -= c.inUsed;
  c.in = {};
  c.out = {};
  c.inUsed = 0;
  dead_.push_back(c.id);
  if (c.attached) {
    if (const auto it = bridges_.find(c.slot); it != bridges_.end() && it->second.client == c.id)
      it->second.client = 0;
    c.attached = false;
  }
}

}  // namespace kl80x::emulator
