// SPDX-License-Identifier: MIT
// The device folder watched with inotify: sockets appearing and going, the emulator's lock file
// closed when the emulator ends (even when it is killed), the folder itself made or removed.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "device_watch.h"
#include "kl80x/port/driver_port.h"

namespace kl80x::port {
namespace {

// IN_ATTRIB: a change of a folder's mode or owner (the private-folder rule) or of an entry's.
constexpr std::uint32_t kDirectoryEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                           IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB | IN_ONLYDIR;
constexpr std::uint32_t kFolderEvents = kDirectoryEvents | IN_CLOSE_WRITE;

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
  for (;;) {
    const ssize_t got = ::read(inotifyFd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    any = true;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
      inotify_event e;
      std::memcpy(&e, buffer + at, sizeof e);
      // A removed or moved folder drops its watch; the next Watch() sets it again.
      if ((e.mask & IN_IGNORED) != 0) {
        if (e.wd == folderWatch_) folderWatch_ = -1;
        if (e.wd == directoryWatch_) directoryWatch_ = -1;
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + e.len);
    }
  }
  if (any) ++changes_;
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
  }
  if (directoryWatch_ < 0 && !directory_.empty()) {
    directoryWatch_ = ::inotify_add_watch(inotifyFd_, directory_.c_str(), kDirectoryEvents);
  }
  // Set after the directory's watch, so that a folder made in between is seen either way.
  if (folderWatch_ < 0 && directoryWatch_ >= 0) {
    folderWatch_ = ::inotify_add_watch(inotifyFd_, folder_.c_str(), kFolderEvents);
    if (folderWatch_ >= 0) ++changes_;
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

}  // namespace kl80x::port
