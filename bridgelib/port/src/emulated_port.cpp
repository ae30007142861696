// SPDX-License-Identifier: MIT
// The emulated driver port: enumerates the device directory, opens a bridge by connecting to its
// socket, and carries each I/O-control call as one request frame and one reply frame. One
// subject: the client side of the emulator's protocol and its view of the device folder.
#include "kl80x/port/emulated_port.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "device_watch.h"
#include "kl80x/platform/local_socket.h"
#include "kl80x/platform/private_directory.h"
#include "kl80x/port/emulator_lock.h"
#include "kl80x/port/wire.h"
#include "listening_sockets.h"

namespace kl80x::port {
namespace {

using Clock = std::chrono::steady_clock;

enum class Io { Ok, Closed, TimedOut, Failed };

// Waits until `fd` is ready for `events` or the deadline passes.
Io WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Io::TimedOut;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (r > 0) return Io::Ok;  // readiness, hang-up or error: the next call tells which
    if (r == 0) continue;      // re-check the clock; poll may wake a little early
    if (errno != EINTR) return Io::Failed;
  }
}

Io WriteAll(int fd, const std::uint8_t* p, std::size_t n, Clock::time_point deadline,
            std::size_t& sent) {
  sent = 0;
  while (sent < n) {
    const ssize_t r = ::send(fd, p + sent, n - sent, MSG_NOSIGNAL);
    if (r >= 0) {
      sent += static_cast<std::size_t>(r);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      const Io w = WaitFor(fd, POLLOUT, deadline);
      if (w != Io::Ok) return w;
      continue;
    }
    if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) return Io::Closed;
    return Io::Failed;
  }
  return Io::Ok;
}

std::uint32_t ErrorOf(Io io) {
  switch (io) {
    case Io::Ok:
      return win32::kSuccess;
    case Io::Closed:
      return win32::kDeviceNotConnected;
    case Io::TimedOut:
      return win32::kSemTimeout;
    case Io::Failed:
      break;
  }
  return win32::kGenFailure;
}

bool Missing(const std::string& path) {
  struct stat st {};
  return path.empty() || (::lstat(path.c_str(), &st) != 0 && errno == ENOENT);
}

// Whether the entry's interface-class folder and the device folder above it pass the private
// directory rule, as enumeration demands of them.
bool InPrivateFolder(const std::string& devicePath) {
  const std::size_t slash = devicePath.rfind('/');
  if (slash == std::string::npos || slash == 0) return false;
  const std::string folder = devicePath.substr(0, slash);
  const std::size_t up = folder.rfind('/');
  const std::string directory = up == std::string::npos ? "." : folder.substr(0, up == 0 ? 1 : up);
  return platform::PrivateDirectoryProblem(folder).empty() &&
         platform::PrivateDirectoryProblem(directory).empty();
}

bool Fail(std::uint32_t error) {
  SetLastSystemError(error);
  return false;
}

struct Connection {
  explicit Connection(int f) : fd(f) {}
  ~Connection() { ::close(fd); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Makes at least `n` bytes available at rx[rxBegin], reading whatever the socket has (a
  // reply's header and payload usually arrive in one read). `n` never exceeds one frame.
  Io Fill(std::size_t n, Clock::time_point deadline) {
    if (rxEnd - rxBegin >= n) return Io::Ok;
    if (rxBegin != 0) {
      std::memmove(rx.data(), rx.data() + rxBegin, rxEnd - rxBegin);
      rxEnd -= rxBegin;
      rxBegin = 0;
    }
    if (rx.size() < n) rx.resize(std::max<std::size_t>(n, 4096));
    while (rxEnd < n) {
      const Io w = WaitFor(fd, POLLIN, deadline);
      if (w != Io::Ok) return w;
      const ssize_t r = ::recv(fd, rx.data() + rxEnd, rx.size() - rxEnd, 0);
      if (r > 0) {
        rxEnd += static_cast<std::size_t>(r);
      } else if (r == 0) {
        return Io::Closed;
      } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
        return errno == ECONNRESET || errno == ENOTCONN ? Io::Closed : Io::Failed;
      }
    }
    return Io::Ok;
  }

  // Reads one frame header (not consumed). Returns the error to report, 0 on success.
  // `started` tells whether part of a frame arrived, after which a failure leaves the stream
  // out of step.
  std::uint32_t ReadHeader(Clock::time_point deadline, wire::FrameHeader& out, bool& started) {
    const Io io = Fill(wire::kHeaderSize, deadline);
    started = rxEnd > rxBegin;
    if (io != Io::Ok) return ErrorOf(io);
    const auto h = wire::Decode(
        std::span<const std::uint8_t, wire::kHeaderSize>(rx.data() + rxBegin, wire::kHeaderSize));
    if (!h) return win32::kGenFailure;
    out = *h;
    return 0;
  }

  const int fd;
  std::uint32_t instance = 0;  // what the greeting said; set before the handle is given out
  std::mutex io;               // one request on the socket at a time
  // Guarded by io.
  std::uint32_t sequence = 0;
  std::uint32_t deadError = 0;  // non-zero once the stream can no longer be trusted
  std::vector<std::uint8_t> frame;
  std::vector<std::uint8_t> rx;
  std::size_t rxBegin = 0, rxEnd = 0;
};

// The calling thread's enumeration run: the listening sockets learnt at its first scan.
struct Run {
  bool active = false;
  bool asked = false;
  std::optional<ListeningSockets> listening;
};
thread_local Run t_run;

class EmulatedPort final : public DriverPort {
 public:
  explicit EmulatedPort(EmulatedPortOptions options) : options_(std::move(options)) {}

  bool Enumerate(std::string_view interfaceClass, std::vector<InterfaceEntry>& out) override {
    out.clear();
    const std::string directory = Directory();
    const std::string folder = directory + "/" + std::string(interfaceClass);
    // Counted before the scan: a change during it makes the next call scan again. The first
    // scan has no cache to be served from, so the watcher starts at the second one (or at the
    // first wait): a process that enumerates once, as a one-shot command does, starts no thread.
    bool watchingFolder = false;
    DeviceWatch* const watch = enumerated_.exchange(true) ? Watch() : nullptr;
    const std::uint64_t changes =
        watch != nullptr ? watch->Watch(directory, folder, watchingFolder) : 0;
    // One scan serves every thread until the folders change in any way that the checks below
    // look at (entries, modes, the lock's release), so a hit repeats none of them.
    if (watchingFolder) {
      std::shared_ptr<const CachedScan> cached;
      {
        std::lock_guard lock(cacheLock_);
        cached = cached_;
      }
      if (cached && cached->changes == changes && cached->folder == folder &&
          watch->Unchanged(changes)) {
        out = cached->entries;
        return true;
      }
    }
    // No folder: the emulator is not running, so no interface of the class is present.
    if (Missing(directory) || Missing(folder)) return true;
    // Whoever can write these folders can serve a fake bridge in them: trust only our own.
    if (!platform::PrivateDirectoryProblem(directory).empty() ||
        !platform::PrivateDirectoryProblem(folder).empty())
      return Fail(win32::kAccessDenied);
    // A live emulator removes each socket file before it stops listening on it, so its files
    // are its bridges; the kernel's list is for folders that no live emulator holds.
    if (!EmulatorHoldsFolder(folder)) return Scan(folder, false, out);
    if (!Scan(folder, true, out)) return false;
    if (watchingFolder) {
      auto scan = std::make_shared<CachedScan>();
      scan->changes = changes;
      scan->folder = folder;
      scan->entries = out;
      std::lock_guard lock(cacheLock_);
      cached_ = std::move(scan);
    }
    return true;
  }

  std::uint64_t DeviceListChanges() override {
    DeviceWatch* const watch = Watch();
    return watch != nullptr ? watch->Changes() : 0;
  }

  std::uint64_t WaitForDeviceListChange(std::uint64_t seen,
                                        std::chrono::milliseconds timeout) override {
    DeviceWatch* const watch = WatchFolder();
    if (watch == nullptr) return SlowPollWait(seen, timeout);
    return watch->Wait(seen, timeout);
  }

  std::uint64_t DeviceChanges(const std::string& devicePath) override {
    DeviceWatch* const watch = WatchFolder();
    return watch != nullptr ? watch->EntryChanges(devicePath) : 0;
  }

  std::uint64_t WaitForDeviceChange(const std::string& devicePath, std::uint64_t seen,
                                    std::chrono::milliseconds timeout) override {
    DeviceWatch* const watch = WatchFolder();
    if (watch == nullptr) return SlowPollWait(seen, timeout);
    return watch->WaitForEntry(devicePath, seen, timeout);
  }

  // The socket files of `folder` that are bridges: each one when `trustFiles` (a live emulator
  // holds the folder), else those someone still listens on.
  bool Scan(const std::string& folder, bool trustFiles, std::vector<InterfaceEntry>& out) {
    const std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(folder.c_str()), ::closedir);
    if (!d) {
      if (errno == ENOENT || errno == ENOTDIR) return true;
      return Fail(errno == EACCES || errno == EPERM ? win32::kAccessDenied : win32::kGenFailure);
    }
    struct stat folderStat {};
    if (::fstat(::dirfd(d.get()), &folderStat) != 0) return Fail(win32::kGenFailure);
    // A socket that nobody listens on any more (its emulator died) is no present device.
    // Asked for at the first socket found, so that an empty folder costs nothing more, and
    // once per enumeration run.
    std::optional<ListeningSockets> listening;
    bool asked = false;
    if (t_run.active && t_run.asked) {
      listening = t_run.listening;
      asked = true;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d.get())) {
      const std::string_view name = e->d_name;
      if (name.empty() || name[0] == '.') continue;
      const std::string full = folder + "/" + std::string(name);
      bool socket = e->d_type == DT_SOCK;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        socket = ::lstat(full.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
      }
      if (!socket) continue;
      if (trustFiles) {
        names.emplace_back(name);
        continue;
      }
      if (!asked) {
        listening = ListeningSockets::Query();
        asked = true;
        if (t_run.active) {
          t_run.listening = listening;
          t_run.asked = true;
        }
      }
      // Asking the socket itself costs the emulator nothing when it refuses; it is the check
      // for what the kernel's list does not show.
      const bool present =
          (listening && listening->Contains(folderStat.st_dev, e->d_ino)) || Listening(full);
      if (present) names.emplace_back(name);
    }
    std::sort(names.begin(), names.end());
    out.reserve(names.size());
    for (const std::string& name : names) {
      InterfaceEntry entry;
      entry.devicePath = folder + "/" + name;
      if (const auto parsed = wire::ParseInterfaceEntryName(name)) {
        entry.deviceInstance = parsed->instance;
      }
      out.push_back(std::move(entry));
    }
    return true;
  }

  bool InstanceAt(std::string_view interfaceClass, std::uint32_t position,
                  std::uint32_t& instance) override {
    std::vector<InterfaceEntry> entries;
    if (!Enumerate(interfaceClass, entries)) return false;
    if (position >= entries.size() || entries[position].deviceInstance == 0) return false;
    instance = entries[position].deviceInstance;
    return true;
  }

  PortHandle Open(const std::string& devicePath) override {
    // Any folder length: a long path is reached through the folder's descriptor.
    if (!platform::SocketPathUsable(devicePath)) {
      SetLastSystemError(win32::kFileNotFound);
      return kInvalidPortHandle;
    }
    if (!InPrivateFolder(devicePath)) {
      SetLastSystemError(win32::kAccessDenied);
      return kInvalidPortHandle;
    }

    const auto bound = Timeout();
    const auto deadline = Clock::now() + bound;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      SetLastSystemError(win32::kNoSystemResources);
      return kInvalidPortHandle;
    }
    auto conn = std::make_shared<Connection>(fd);
    // A Unix-domain connect completes at once or finds the listener's backlog full; then try
    // again until the bound, so a listener that accepts nothing never holds us beyond it.
    for (;;) {
      if (platform::ConnectLocalSocket(fd, devicePath) == 0) break;
      if (errno == EINTR) continue;
      if (errno == EAGAIN && Clock::now() < deadline) {
        timespec pause{0, 1'000'000};
        ::nanosleep(&pause, nullptr);
        continue;
      }
      std::uint32_t error = win32::kGenFailure;
      if (errno == ENOENT || errno == ECONNREFUSED || errno == ENOTDIR || errno == ENOTSOCK)
        error = win32::kFileNotFound;
      else if (errno == EACCES || errno == EPERM)
        error = win32::kAccessDenied;
      else if (errno == EAGAIN)
        error = win32::kSemTimeout;
      SetLastSystemError(error);
      return kInvalidPortHandle;
    }

    wire::FrameHeader greeting;
    bool started = false;
    std::uint32_t error = conn->ReadHeader(deadline, greeting, started);
    if (error == 0 && greeting.kind != wire::FrameKind::Greeting) error = win32::kGenFailure;
    if (error == 0 && greeting.status != 0) error = greeting.status;
    if (error != 0) {
      SetLastSystemError(error);
      return kInvalidPortHandle;
    }
    conn->rxBegin += wire::kHeaderSize;
    conn->instance = greeting.instance;

    std::lock_guard lock(tableLock_);
    const PortHandle handle = nextHandle_++;
    handles_.emplace(handle, std::move(conn));
    return handle;
  }

  bool IoControl(PortHandle handle, std::uint32_t code, const void* in, std::uint32_t inSize,
                 void* out, std::uint32_t outSize, std::uint32_t& bytesReturned) override {
    bytesReturned = 0;
    const std::shared_ptr<Connection> conn = Find(handle);
    if (!conn) return Fail(win32::kInvalidHandle);
    if ((inSize != 0 && in == nullptr) || (outSize != 0 && out == nullptr) ||
        inSize > wire::kMaxBufferSize || outSize > wire::kMaxBufferSize)
      return Fail(win32::kInvalidParameter);

    std::lock_guard lock(conn->io);
    if (conn->deadError != 0) return Fail(conn->deadError);
    const auto deadline = Clock::now() + Timeout();

    if (++conn->sequence == 0) conn->sequence = 1;
    const std::uint32_t sequence = conn->sequence;
    const wire::HeaderBytes header =
        wire::Encode(wire::MakeRequest(sequence, code, inSize, outSize));
    conn->frame.resize(wire::kHeaderSize + inSize);
    std::copy(header.begin(), header.end(), conn->frame.begin());
    if (inSize != 0) std::memcpy(conn->frame.data() + wire::kHeaderSize, in, inSize);

    std::size_t sent = 0;
    const Io w = WriteAll(conn->fd, conn->frame.data(), conn->frame.size(), deadline, sent);
    if (w != Io::Ok) {
      if (w == Io::Closed) return Drop(*conn, win32::kDeviceNotConnected);
      // A frame cut short leaves the stream out of step for good.
      if (sent != 0) return Drop(*conn, ErrorOf(w));
      return Fail(ErrorOf(w));
    }

    for (;;) {
      wire::FrameHeader reply;
      bool started = false;
      const std::uint32_t error = conn->ReadHeader(deadline, reply, started);
      if (error == win32::kSemTimeout && !started) {
        // The reply may still come; a later call skips it by its sequence number.
        return Fail(error);
      }
      if (error != 0) return Drop(*conn, error);
      if (reply.kind != wire::FrameKind::Reply) return Drop(*conn, win32::kGenFailure);
      const auto behind = static_cast<std::int32_t>(sequence - reply.sequence);
      if (behind < 0) return Drop(*conn, win32::kGenFailure);  // answers nothing we asked
      if (behind == 0 && !wire::FitsRequest(reply, outSize)) return Drop(*conn, win32::kGenFailure);

      // Decode() bounds payloadLength by kMaxBufferSize.
      const std::size_t frameSize = wire::kHeaderSize + reply.payloadLength;
      const Io r = conn->Fill(frameSize, deadline);
      if (r != Io::Ok) return Drop(*conn, ErrorOf(r));
      const std::uint8_t* payload = conn->rx.data() + conn->rxBegin + wire::kHeaderSize;
      conn->rxBegin += frameSize;
      if (behind > 0) continue;  // the late answer to a request that timed out

      if (reply.status != 0) return Fail(reply.status);
      if (reply.bytesReturned != 0) std::memcpy(out, payload, reply.bytesReturned);
      bytesReturned = reply.bytesReturned;
      return true;
    }
  }

  bool InstanceOf(PortHandle handle, std::uint32_t& instance) override {
    const std::shared_ptr<Connection> conn = Find(handle);
    if (!conn || conn->instance == 0) return false;
    instance = conn->instance;
    return true;
  }

  void BeginEnumerationRun() override { t_run = Run{true, false, std::nullopt}; }
  void EndEnumerationRun() override { t_run = Run{}; }

  void Close(PortHandle handle) override {
    std::shared_ptr<Connection> conn;
    {
      std::lock_guard lock(tableLock_);
      const auto it = handles_.find(handle);
      if (it == handles_.end()) return;
      conn = std::move(it->second);
      handles_.erase(it);
    }
    // The kernel marks the emulator's end closed at once; the emulator looks for that mark
    // before it refuses a new client, so an open right after this close finds the bridge free
    // without a round trip here. The descriptor itself goes with the last user of the
    // connection.
    ::shutdown(conn->fd, SHUT_RDWR);
  }

 private:
  std::string Directory() const {
    return options_.deviceDirectory.empty() ? DeviceDirectory() : options_.deviceDirectory;
  }
  // Started at the first use; null when there are no notifications (the slow poll then).
  DeviceWatch* Watch() {
    std::call_once(watchStarted_, [this] {
      if (options_.deviceEvents) watch_ = DeviceWatch::Start();
    });
    return watch_.get();
  }
  // The watcher with its watches set on the folder as it is now: it may have come or moved
  // since the last enumeration.
  DeviceWatch* WatchFolder() {
    DeviceWatch* const watch = Watch();
    if (watch == nullptr) return nullptr;
    bool watchingFolder = false;
    const std::string directory = Directory();
    watch->Watch(directory, directory + "/" + std::string(kBridgeInterfaceClass), watchingFolder);
    return watch;
  }
  std::chrono::milliseconds Timeout() const {
    return options_.replyTimeout.count() > 0 ? options_.replyTimeout : ReplyTimeout();
  }

  std::shared_ptr<Connection> Find(PortHandle handle) {
    std::lock_guard lock(tableLock_);
    const auto it = handles_.find(handle);
    return it == handles_.end() ? nullptr : it->second;
  }

  // The stream can no longer be trusted: report `error` now and "not connected" from then on.
  static bool Drop(Connection& c, std::uint32_t error) {
    c.deadError = win32::kDeviceNotConnected;
    ::shutdown(c.fd, SHUT_RDWR);
    return Fail(error);
  }

  const EmulatedPortOptions options_;
  std::atomic<bool> enumerated_{false};
  std::once_flag watchStarted_;
  std::unique_ptr<DeviceWatch> watch_;
  // The last scan of a live emulator's folder, and the change count before it.
  struct CachedScan {
    std::uint64_t changes = 0;
    std::string folder;
    std::vector<InterfaceEntry> entries;
  };
  std::mutex cacheLock_;
  std::shared_ptr<const CachedScan> cached_;  // guarded by cacheLock_
  std::mutex tableLock_;
  std::unordered_map<PortHandle, std::shared_ptr<Connection>> handles_;
  PortHandle nextHandle_ = 1;
};

}  // namespace

std::unique_ptr<DriverPort> MakeEmulatedPort(EmulatedPortOptions options) {
  return std::make_unique<EmulatedPort>(std::move(options));
}

}  // namespace kl80x::port
