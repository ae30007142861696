// SPDX-License-Identifier: MIT
// The watcher thread: a message-only window of its own, registered for the class's interface
// arrivals and removals, and a message loop that counts them, per interface and for the list.
#include "device_watch_win32.h"

#include <dbt.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <system_error>

#include "win32_port.h"

namespace kl80x::port {
namespace {

// Posted to the window by the destructor: the loop ends and the thread cleans up.
constexpr UINT kStopMessage = WM_APP + 1;

// The longest name the system gives an object (a UNICODE_STRING holds 32767 units).
constexpr std::size_t kMaxPathUnits = 32767;

// An interface path as the key the system would compare it by: in its own upper case. Empty
// when the path is empty, too long, or cannot be mapped.
std::wstring InterfaceKey(std::wstring_view path) {
  if (path.empty() || path.size() > kMaxPathUnits) return {};
  std::wstring key(path.size(), L'\0');
  const int n = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, path.data(),
                                static_cast<int>(path.size()), key.data(),
                                static_cast<int>(key.size()), nullptr, nullptr, 0);
  if (n <= 0) return {};
  key.resize(static_cast<std::size_t>(n));
  return key;
}

// The key of the interface a notice names; empty when it names none that can be matched: a
// notice for the whole class (no name, or an empty one), or a name that does not end inside the
// notice's size.
std::wstring NoticeKey(const DEV_BROADCAST_DEVICEINTERFACE_W& notice) {
  constexpr std::size_t kNameOffset = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
  if (notice.dbcc_size <= kNameOffset) return {};
  // The name runs past the declared one-unit array, within the size the system gave: copied out
  // as bytes, never read beyond that size.
  const std::size_t units =
      std::min<std::size_t>((notice.dbcc_size - kNameOffset) / sizeof(wchar_t), kMaxPathUnits + 1);
  std::wstring name(units, L'\0');
  std::memcpy(name.data(), reinterpret_cast<const std::byte*>(&notice) + kNameOffset,
              units * sizeof(wchar_t));
  const std::size_t end = name.find(L'\0');
  if (end == std::wstring::npos) return {};
  name.resize(end);
  return InterfaceKey(name);
}

// The window class, registered by the watcher's thread for its own life. Each watcher has a
// name of its own, so that one watcher ending never takes the class from another.
class WindowClass {
 public:
  WindowClass(const void* owner, WNDPROC procedure) : instance_(::GetModuleHandleW(nullptr)) {
    name_ = L"kl80x-device-watch-" + std::to_wstring(reinterpret_cast<std::uintptr_t>(owner));
    WNDCLASSEXW c{};
    c.cbSize = sizeof c;
    c.lpfnWndProc = procedure;
    c.hInstance = instance_;
    c.lpszClassName = name_.c_str();
    registered_ = ::RegisterClassExW(&c) != 0;
    error_ = registered_ ? ERROR_SUCCESS : ::GetLastError();
  }
  ~WindowClass() {
    if (registered_) ::UnregisterClassW(name_.c_str(), instance_);
  }
  WindowClass(const WindowClass&) = delete;
  WindowClass& operator=(const WindowClass&) = delete;

  bool registered() const { return registered_; }
  DWORD error() const { return error_; }
  const wchar_t* name() const { return name_.c_str(); }
  HINSTANCE instance() const { return instance_; }

 private:
  HINSTANCE instance_;
  std::wstring name_;
  bool registered_ = false;
  DWORD error_ = ERROR_SUCCESS;
};

// The message-only window, destroyed by the thread that made it.
class MessageWindow {
 public:
  MessageWindow(const WindowClass& c, void* owner)
      : window_(::CreateWindowExW(0, c.name(), L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  c.instance(), owner)),
        error_(window_ != nullptr ? ERROR_SUCCESS : ::GetLastError()) {}
  ~MessageWindow() {
    if (window_ != nullptr) ::DestroyWindow(window_);
  }
  MessageWindow(const MessageWindow&) = delete;
  MessageWindow& operator=(const MessageWindow&) = delete;

  HWND get() const { return window_; }
  DWORD error() const { return error_; }

 private:
  HWND window_;
  DWORD error_;
};

// The registration for the class's notifications, undone before the window goes.
class Registration {
 public:
  Registration(const Win32Api& api, HWND window, const GUID& interfaceClass) : api_(api) {
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = interfaceClass;
    handle_ = api_.RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    if (handle_ == nullptr) error_ = ::GetLastError();
  }
  ~Registration() {
    if (handle_ != nullptr) api_.UnregisterDeviceNotification(handle_);
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  bool valid() const { return handle_ != nullptr; }
  DWORD error() const { return error_; }

 private:
  const Win32Api& api_;
  HDEVNOTIFY handle_ = nullptr;
  DWORD error_ = ERROR_SUCCESS;
};

}  // namespace

DeviceWatchWin32::DeviceWatchWin32(const Win32Api& api, const GUID& interfaceClass)
    : api_(api), class_(interfaceClass) {}

std::unique_ptr<DeviceWatchWin32> DeviceWatchWin32::Start(const Win32Api& api,
                                                          const GUID& interfaceClass,
                                                          Failure& failure) {
  std::unique_ptr<DeviceWatchWin32> watch(new (std::nothrow) DeviceWatchWin32(api, interfaceClass));
  if (!watch) {
    failure = {"operator new", ERROR_NOT_ENOUGH_MEMORY};
    return nullptr;
  }
  try {
    watch->thread_ = std::thread([w = watch.get()] { w->Run(); });
  } catch (const std::system_error& e) {
    failure = {"std::thread", static_cast<DWORD>(e.code().value())};
    return nullptr;  // no thread to be had: the slow poll
  }
  std::unique_lock lock(watch->mutex_);
  watch->changed_.wait(lock, [&] { return watch->state_ != State::Starting; });
  if (watch->state_ == State::Failed) {
    failure = watch->failure_;
    lock.unlock();
    watch->thread_.join();  // the thread has cleaned up and is ending
    return nullptr;
  }
  return watch;
}

DeviceWatchWin32::~DeviceWatchWin32() {
  if (!thread_.joinable()) return;
  // Posting fails only while the window's queue is full, which its loop empties. The window
  // lives until its thread has cleared window_, so a post under the lock never misses it.
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (window_ == nullptr || ::PostMessageW(window_, kStopMessage, 0, 0)) break;
    }
    ::Sleep(1);
  }
  thread_.join();
}

void DeviceWatchWin32::Report(State state, HWND window, Failure failure) {
  {
    std::lock_guard lock(mutex_);
    state_ = state;
    window_ = window;
    failure_ = failure;
  }
  changed_.notify_all();
}

void DeviceWatchWin32::Run() {
  // Each step's error is taken straight after its call, before any other call can change it.
  const WindowClass windowClass(this, &WindowProcedure);
  if (!windowClass.registered()) {
    Report(State::Failed, nullptr, {"RegisterClassExW", windowClass.error()});
    return;
  }
  const MessageWindow window(windowClass, this);
  if (window.get() == nullptr) {
    Report(State::Failed, nullptr, {"CreateWindowExW", window.error()});
    return;
  }
  const Registration registration(api_, window.get(), class_);
  if (!registration.valid()) {
    Report(State::Failed, nullptr, {"RegisterDeviceNotificationW", registration.error()});
    return;
  }
  Report(State::Running, window.get(), {});
  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) ::DispatchMessageW(&message);
  Report(State::Failed, nullptr, {});  // no one posts to the window from here on
}

void DeviceWatchWin32::OnDeviceChange(WPARAM event, LPARAM data) {
  if (event != DBT_DEVICEARRIVAL && event != DBT_DEVICEREMOVECOMPLETE) return;
  const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(data);
  if (header == nullptr || header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE ||
      header->dbch_size < offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name)) {
    return;
  }
  const auto* notice = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(data);
  if (std::memcmp(&notice->dbcc_classguid, &class_, sizeof(GUID)) != 0) return;
  // Nothing may leave the window procedure by an exception: without the memory to tell whose
  // change it is, it is everyone's.
  std::wstring key;
  try {
    key = NoticeKey(*notice);
  } catch (const std::bad_alloc&) {
    key.clear();
  }
  {
    std::lock_guard lock(mutex_);
    ++changes_;
    bool counted = false;
    if (!key.empty()) {
      try {
        ++interfaceEvents_[key];
        counted = true;
      } catch (const std::bad_alloc&) {
      }
    }
    if (counted) {
      const auto [first, last] = interfaceWaiters_.equal_range(key);
      for (auto it = first; it != last; ++it) it->second->woken.notify_one();
    } else {
      EveryInterfaceChangedLocked();
    }
  }
  changed_.notify_all();
}

void DeviceWatchWin32::EveryInterfaceChangedLocked() {
  ++everyInterface_;
  interfaceEvents_.clear();
  for (const auto& [key, waiter] : interfaceWaiters_) waiter->woken.notify_one();
}

std::uint64_t DeviceWatchWin32::InterfaceChangesLocked(const std::wstring& key) const {
  // The high half moves with every notice that may concern every interface, which also clears
  // the own counts, so a value taken before such a notice never comes back after it.
  const auto it = interfaceEvents_.find(key);
  const std::uint32_t own = it == interfaceEvents_.end() ? 0 : it->second;
  return (everyInterface_ << 32) | own;
}

LRESULT CALLBACK DeviceWatchWin32::WindowProcedure(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(l);
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* watch = reinterpret_cast<DeviceWatchWin32*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (watch != nullptr) {
    if (message == WM_DEVICECHANGE) {
      watch->OnDeviceChange(w, l);
      return TRUE;
    }
    if (message == kStopMessage) {
      ::PostQuitMessage(0);
      return 0;
    }
  }
  return ::DefWindowProcW(window, message, w, l);
}

std::uint64_t DeviceWatchWin32::Changes() {
  std::lock_guard lock(mutex_);
  return changes_;
}

std::uint64_t DeviceWatchWin32::Wait(std::uint64_t seen, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return changes_ != seen; });
  return changes_;
}

std::uint64_t DeviceWatchWin32::InterfaceChanges(std::wstring_view path) {
  const std::wstring key = InterfaceKey(path);
  if (key.empty()) return Changes();
  std::lock_guard lock(mutex_);
  return InterfaceChangesLocked(key);
}

std::uint64_t DeviceWatchWin32::WaitForInterface(std::wstring_view path, std::uint64_t seen,
                                                 std::chrono::milliseconds timeout) {
  const std::wstring key = InterfaceKey(path);
  if (key.empty()) return Wait(seen, timeout);
  std::unique_lock lock(mutex_);
  const auto changed = [&] { return InterfaceChangesLocked(key) != seen; };
  InterfaceWaiter waiter;
  std::unordered_multimap<std::wstring, InterfaceWaiter*>::iterator registered;
  try {
    registered = interfaceWaiters_.emplace(key, &waiter);
  } catch (const std::bad_alloc&) {
    // Not registered: woken by every notice instead of by its own.
    changed_.wait_for(lock, timeout, changed);
    return InterfaceChangesLocked(key);
  }
  waiter.woken.wait_for(lock, timeout, changed);
  interfaceWaiters_.erase(registered);
  return InterfaceChangesLocked(key);
}

}  // namespace kl80x::port
