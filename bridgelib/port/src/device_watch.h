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

 private:
  DeviceWatch(int inotifyFd, int stopFd);
  void Run();
  void DrainLocked();

  const int inotifyFd_;
  const int stopFd_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_.
  std::uint64_t changes_ = 1;
  std::string directory_, folder_;
  int directoryWatch_ = -1, folderWatch_ = -1;
  std::thread thread_;
};

}  // namespace kl80x::port
