// SPDX-License-Identifier: MIT
// Change notifications for the device folder: one watcher thread per port wakes every thread
// that waits for the device list to change.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace kl80x::port {

class DeviceWatch {
 public:
  // Null when the system gives no notifications; the port then polls slowly.
  static std::unique_ptr<DeviceWatch> Start();
  ~DeviceWatch();
  DeviceWatch(const DeviceWatch&) = delete;
  DeviceWatch& operator=(const DeviceWatch&) = delete;

  // Watches the device directory and the interface-class folder inside it (either may not
  // exist yet), moving the watches when the paths differ from the last call's. Returns the
  // change count; `watchingFolder` tells whether every change of the folder is counted now.
  std::uint64_t Watch(const std::string& directory, const std::string& folder,
                      bool& watchingFolder);

  // Whether nothing changed since the count `seen`, counting changes the kernel has queued but
  // the watcher has not read yet.
  bool Unchanged(std::uint64_t seen);

  // The change count now.
  std::uint64_t Changes();

  // Waits until the count differs from `seen` or `timeout` passes. While the directory is not
  // watched (it does not exist yet) it waits a slow-poll pause and reports a change.
  std::uint64_t Wait(std::uint64_t seen, std::chrono::milliseconds timeout);

  // The change count of the one entry at `path`: it moves at each event on that name in the
  // watched folder and at each event that may concern every entry (the folder made, removed or
  // moved, its mode, the emulator's lock, lost events). For a path outside the watched folder
  // it moves at every change.
  std::uint64_t EntryChanges(const std::string& path);

  // Waits until EntryChanges(path) differs from `seen` or `timeout` passes; events on other
  // entries do not wake the caller. Without a watched directory, or for a path outside the
  // watched folder, a slow-poll pause that reports a change.
  std::uint64_t WaitForEntry(const std::string& path, std::uint64_t seen,
                             std::chrono::milliseconds timeout);

 private:
  // A thread waiting for one entry, woken alone.
  struct EntryWaiter {
    std::condition_variable woken;
  };

  DeviceWatch(int inotifyFd, int stopFd);
  void Run();
  void DrainLocked();
  void EveryEntryChangedLocked();
  // The entry name of `path` in the watched folder; empty when it is not one.
  std::string EntryNameLocked(const std::string& path) const;
  std::uint64_t EntryChangesLocked(const std::string& name) const;

  const int inotifyFd_;
  const int stopFd_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_.
  std::uint64_t changes_ = 1;
  std::string directory_, folder_;
  int directoryWatch_ = -1, folderWatch_ = -1;
  // The count of changes that may concern every entry, and each entry's own since then.
  std::uint64_t everyEntry_ = 1;
  std::unordered_map<std::string, std::uint32_t> entryEvents_;
  std::unordered_multimap<std::string, EntryWaiter*> entryWaiters_;
  std::thread thread_;
};

}  // namespace kl80x::port
