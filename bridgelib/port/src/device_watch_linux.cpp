// SPDX-License-Identifier: MIT
// The device folder watched with inotify: sockets appearing and going, the emulator's lock file
// closed when the emulator ends (even when it is killed), the folder itself made or removed.
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "device_watch.h"
#include "kl80x/port/driver_port.h"
#include "kl80x/port/emulator_lock.h"

namespace kl80x::port {
namespace {

// IN_ATTRIB: a change of a folder's mode or owner (the private-folder rule) or of an entry's.
constexpr std::uint32_t kDirectoryEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                           IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB | IN_ONLYDIR;
constexpr std::uint32_t kFolderEvents = kDirectoryEvents | IN_CLOSE_WRITE;
constexpr char kThreadName[] = "kl80x-watch";

}  // namespace

std::unique_ptr<DeviceWatch> DeviceWatch::Start() {
  // Set to 1 to keep to the slow poll, as where the system gives no notifications.
  if (const char* off = std::getenv("ZEBL_NO_DEVICE_EVENTS"); off && std::strcmp(off, "1") == 0)
    return nullptr;
  const int inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotifyFd < 0) return nullptr;
  const int stopFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stopFd < 0) {
    ::close(inotifyFd);
    return nullptr;
  }
  std::unique_ptr<DeviceWatch> watch(new DeviceWatch(inotifyFd, stopFd));
  watch->thread_ = std::thread([w = watch.get()] { w->Run(); });
  return watch;
}

DeviceWatch::DeviceWatch(int inotifyFd, int stopFd) : inotifyFd_(inotifyFd), stopFd_(stopFd) {}

DeviceWatch::~DeviceWatch() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t w = ::write(stopFd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(stopFd_);
  ::close(inotifyFd_);
}

void DeviceWatch::Run() {
  // Named, so that a debugger or `ps -L` (and the tests) tell it from the program's own threads.
  ::pthread_setname_np(::pthread_self(), kThreadName);
  for (;;) {
    pollfd fds[2] = {{inotifyFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    const int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0) {
      {
        std::lock_guard lock(mutex_);
        DrainLocked();
      }
      changed_.notify_all();
    }
  }
}

void DeviceWatch::DrainLocked() {
  alignas(inotify_event) char buffer[4096];
  bool any = false;
  bool everyEntry = false;
  std::vector<std::string> touched;
  for (;;) {
    const ssize_t got = ::read(inotifyFd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    any = true;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
      inotify_event e;
      std::memcpy(&e, buffer + at, sizeof e);
      const ssize_t nameAt = at + static_cast<ssize_t>(sizeof(inotify_event));
      const std::size_t nameRoom =
          static_cast<std::size_t>(std::clamp<ssize_t>(got - nameAt, 0, e.len));
      // A removed or moved folder drops its watch; the next Watch() sets it again.
      if ((e.mask & IN_IGNORED) != 0) {
        if (e.wd == folderWatch_) folderWatch_ = -1;
        if (e.wd == directoryWatch_) directoryWatch_ = -1;
      }
      // An event on one socket's name concerns that entry alone, and one on another dot name
      // (a socket being made before it is renamed into place) none. Anything else (the folder
      // itself, the directory above it, the emulator's lock file, lost events) may concern
      // every entry.
      const std::string name(buffer + nameAt, ::strnlen(buffer + nameAt, nameRoom));
      const bool inFolder = e.wd == folderWatch_ && folderWatch_ >= 0 && !name.empty() &&
                            (e.mask & (IN_Q_OVERFLOW | IN_IGNORED)) == 0;
      if (inFolder && name[0] != '.') {
        ++entryEvents_[name];
        touched.push_back(name);
      } else if (!inFolder || name == kEmulatorLockName) {
        everyEntry = true;
      }
      at = nameAt + static_cast<ssize_t>(e.len);
    }
  }
  if (!any) return;
  ++changes_;
  if (everyEntry) {
    EveryEntryChangedLocked();
    return;
  }
  for (const std::string& name : touched) {
    const auto [first, last] = entryWaiters_.equal_range(name);
    for (auto it = first; it != last; ++it) it->second->woken.notify_one();
  }
}

void DeviceWatch::EveryEntryChangedLocked() {
  ++everyEntry_;
  entryEvents_.clear();
  for (const auto& [name, waiter] : entryWaiters_) waiter->woken.notify_one();
}

std::string DeviceWatch::EntryNameLocked(const std::string& path) const {
  // Events on entries are only seen while the folder itself is watched.
  if (folderWatch_ < 0 || folder_.empty() || path.size() <= folder_.size() + 1 ||
      path.compare(0, folder_.size(), folder_) != 0 || path[folder_.size()] != '/')
    return {};
  std::string name = path.substr(folder_.size() + 1);
  if (name.find('/') != std::string::npos || name[0] == '.') return {};
  return name;
}

std::uint64_t DeviceWatch::EntryChangesLocked(const std::string& name) const {
  // The high half moves with changes that may concern every entry, which include every move of
  // the watches, so values of one path taken before and after a move always differ.
  std::uint32_t own = static_cast<std::uint32_t>(changes_);
  if (!name.empty()) {
    const auto it = entryEvents_.find(name);
    own = it == entryEvents_.end() ? 0 : it->second;
  }
  return (everyEntry_ << 32) | own;
}

std::uint64_t DeviceWatch::Watch(const std::string& directory, const std::string& folder,
                                 bool& watchingFolder) {
  std::lock_guard lock(mutex_);
  if (directory != directory_ || folder != folder_) {
    if (folderWatch_ >= 0) ::inotify_rm_watch(inotifyFd_, folderWatch_);
    if (directoryWatch_ >= 0 && directoryWatch_ != folderWatch_)
      ::inotify_rm_watch(inotifyFd_, directoryWatch_);
    folderWatch_ = directoryWatch_ = -1;
    directory_ = directory;
    folder_ = folder;
    ++changes_;
    EveryEntryChangedLocked();
  }
  if (directoryWatch_ < 0 && !directory_.empty()) {
    directoryWatch_ = ::inotify_add_watch(inotifyFd_, directory_.c_str(), kDirectoryEvents);
  }
  // Set after the directory's watch, so that a folder made in between is seen either way.
  if (folderWatch_ < 0 && directoryWatch_ >= 0) {
    folderWatch_ = ::inotify_add_watch(inotifyFd_, folder_.c_str(), kFolderEvents);
    // Entries made before the watch was set were never seen.
    if (folderWatch_ >= 0) {
      ++changes_;
      EveryEntryChangedLocked();
    }
  }
  watchingFolder = folderWatch_ >= 0;
  return changes_;
}

bool DeviceWatch::Unchanged(std::uint64_t seen) {
  std::lock_guard lock(mutex_);
  int queued = 0;
  if (::ioctl(inotifyFd_, FIONREAD, &queued) != 0 || queued > 0) return false;
  return changes_ == seen && folderWatch_ >= 0;
}

std::uint64_t DeviceWatch::Changes() {
  std::lock_guard lock(mutex_);
  return changes_;
}

std::uint64_t DeviceWatch::Wait(std::uint64_t seen, std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) return Changes();
  std::unique_lock lock(mutex_);
  if (directoryWatch_ < 0) {
    lock.unlock();
    return SlowPollWait(seen, timeout);
  }
  changed_.wait_for(lock, timeout, [&] { return changes_ != seen || directoryWatch_ < 0; });
  return directoryWatch_ < 0 && changes_ == seen ? seen + 1 : changes_;
}

std::uint64_t DeviceWatch::EntryChanges(const std::string& path) {
  std::lock_guard lock(mutex_);
  return EntryChangesLocked(EntryNameLocked(path));
}

std::uint64_t DeviceWatch::WaitForEntry(const std::string& path, std::uint64_t seen,
                                        std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) return EntryChanges(path);
  std::unique_lock lock(mutex_);
  if (directoryWatch_ < 0) {
    lock.unlock();
    return SlowPollWait(seen, timeout);
  }
  const std::string name = EntryNameLocked(path);
  if (name.empty()) {
    // Outside the watched folder nothing tells of its changes.
    lock.unlock();
    return SlowPollWait(seen, timeout);
  }
  EntryWaiter waiter;
  const auto registered = entryWaiters_.emplace(name, &waiter);
  waiter.woken.wait_for(lock, timeout,
                        [&] { return EntryChangesLocked(name) != seen || directoryWatch_ < 0; });
  entryWaiters_.erase(registered);
  const std::uint64_t now = EntryChangesLocked(name);
  return directoryWatch_ < 0 && now == seen ? seen + 1 : now;
}

}  // namespace kl80x::port
