// SPDX-License-Identifier: MIT
// Arrival and removal notifications of one device-interface class: one watcher thread per port,
// owning a message-only window registered for the class, wakes the threads that wait for the
// device list, or for the one interface a notice names, to change. Windows builds only.
#pragma once

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace kl80x::port {

struct Win32Api;

class DeviceWatchWin32 {
 public:
  // Why no watcher could be had: the call that failed and the system's error number for it.
  struct Failure {
    const char* call = "";
    DWORD error = 0;
  };

  // Starts the watcher and returns once it is registered for `interfaceClass`, so that every
  // change after the return is counted. Null when no notification can be had (no thread, no
  // window class or window, or the registration refused), with `failure` saying which; the
  // port then polls slowly.
  static std::unique_ptr<DeviceWatchWin32> Start(const Win32Api& api, const GUID& interfaceClass,
                                                 Failure& failure);
  // Stops the thread, which unregisters and destroys its window, and joins it.
  ~DeviceWatchWin32();
  DeviceWatchWin32(const DeviceWatchWin32&) = delete;
  DeviceWatchWin32& operator=(const DeviceWatchWin32&) = delete;

  // The change count now.
  std::uint64_t Changes();
  // Waits until the count differs from `seen` or `timeout` passes; returns the count then.
  std::uint64_t Wait(std::uint64_t seen, std::chrono::milliseconds timeout);

  // The change count of the one interface at `path`, compared with the names in the notices as
  // the system compares interface paths, without regard to case. It moves at each notice naming
  // that interface and at each notice of the class that names none that can be matched (no name,
  // or one that cannot be read), so that no change of the interface is missed. A path that
  // cannot be compared gets the list-wide count.
  std::uint64_t InterfaceChanges(std::wstring_view path);
  // Waits until InterfaceChanges(path) differs from `seen` or `timeout` passes; notices naming
  // other interfaces do not wake the caller.
  std::uint64_t WaitForInterface(std::wstring_view path, std::uint64_t seen,
                                 std::chrono::milliseconds timeout);

 private:
  enum class State { Starting, Running, Failed };
  // A thread waiting for one interface, woken alone.
  struct InterfaceWaiter {
    std::condition_variable woken;
  };

  DeviceWatchWin32(const Win32Api& api, const GUID& interfaceClass);
  void Run();
  void Report(State state, HWND window, Failure failure);
  // On the watcher's thread, for each WM_DEVICECHANGE the window gets.
  void OnDeviceChange(WPARAM event, LPARAM data);
  static LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM w, LPARAM l);
  void EveryInterfaceChangedLocked();
  std::uint64_t InterfaceChangesLocked(const std::wstring& key) const;

  const Win32Api& api_;
  const GUID class_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_.
  State state_ = State::Starting;
  HWND window_ = nullptr;  // the watcher thread's own; other threads only post to it
  Failure failure_;
  std::uint64_t changes_ = 1;
  // The count of notices that may concern every interface, and each interface's own since then,
  // keyed by the path in the system's upper case.
  std::uint64_t everyInterface_ = 1;
  std::unordered_map<std::wstring, std::uint32_t> interfaceEvents_;
  std::unordered_multimap<std::wstring, InterfaceWaiter*> interfaceWaiters_;
  std::thread thread_;
};

}  // namespace kl80x::port
