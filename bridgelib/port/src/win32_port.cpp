// SPDX-License-Identifier: MIT
// The driver port on Windows, over SetupAPI and the bridge driver's device interface. One
// subject: enumeration, open and the bounded overlapped request share the device records.
#include "win32_port.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "device_watch_win32.h"
#include "kl80x/log/format.h"
#include "kl80x/port/reply_timeout.h"

namespace kl80x::port {
namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows' wide characters are UTF-16 units");

// The longest device path the system can name (a UNICODE_STRING holds 32767 units). A detail
// size beyond it cannot be a device path, so it is refused rather than allocated.
constexpr DWORD kMaxDevicePathUnits = 32767;
constexpr DWORD kDetailPathOffset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);
constexpr DWORD kMaxDetailBytes = kDetailPathOffset + (kMaxDevicePathUnits + 1) * sizeof(WCHAR);

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" as the GUID it names.
std::optional<GUID> ParseGuid(std::string_view text) {
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return std::nullopt;
  std::uint8_t digits[32];
  std::size_t n = 0;
  for (std::size_t i = 1; i < 37; ++i) {
    if (i == 9 || i == 14 || i == 19 || i == 24) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int d = HexDigit(text[i]);
    if (d < 0) return std::nullopt;
    digits[n++] = static_cast<std::uint8_t>(d);
  }
  auto number = [&](std::size_t from, std::size_t count) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < count; ++k) v = (v << 4) | digits[from + k];
    return v;
  };
  GUID guid{};
  guid.Data1 = number(0, 8);
  guid.Data2 = static_cast<std::uint16_t>(number(8, 4));
  guid.Data3 = static_cast<std::uint16_t>(number(12, 4));
  for (std::size_t k = 0; k < 8; ++k)
    guid.Data4[k] = static_cast<std::uint8_t>(number(16 + 2 * k, 2));
  return guid;
}

std::string PathToUtf8(const std::wstring& path) {
  return ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(path.data()), path.size()));
}

// The UTF-16 form of a UTF-8 path; nothing when the text is not valid UTF-8 or holds a NUL (the
// system would open some other name).
std::optional<std::wstring> PathToWide(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  const std::u16string wide = ToUtf16(path);
  if (ToUtf8(wide) != path) return std::nullopt;  // malformed bytes became U+FFFD
  return std::wstring(wide.begin(), wide.end());
}

DWORD TimeoutMilliseconds() {
  return static_cast<DWORD>(ReplyTimeout().count());
}

// A device information set, destroyed on every path out.
class DeviceSet {
 public:
  // The present interfaces of a class.
  DeviceSet(const Win32Api& api, const GUID& guid)
      : api_(api),
        set_(api.SetupDiGetClassDevsW(&guid, nullptr, nullptr,
                                      DIGCF_PRESENT | DIGCF_DEVICEINTERFACE)) {}
  // An empty set, for interfaces looked up one by one.
  explicit DeviceSet(const Win32Api& api)
      : api_(api), set_(api.SetupDiCreateDeviceInfoList(nullptr, nullptr)) {}
  ~DeviceSet() {
    if (valid()) api_.SetupDiDestroyDeviceInfoList(set_);
  }
  DeviceSet(const DeviceSet&) = delete;
  DeviceSet& operator=(const DeviceSet&) = delete;

  bool valid() const { return set_ != INVALID_HANDLE_VALUE && set_ != nullptr; }
  HDEVINFO get() const { return set_; }

 private:
  const Win32Api& api_;
  HDEVINFO set_;
};

// A manual-reset event for one overlapped request.
class Event {
 public:
  explicit Event(const Win32Api& api)
      : close_(api.CloseHandle), handle_(api.CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~Event() {
    if (handle_ != nullptr) close_(handle_);
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  HANDLE get() const { return handle_; }

 private:
  decltype(&::CloseHandle) close_;
  HANDLE handle_;
};

// An open bridge. The file handle closes with the last user, so a Close on one thread never
// pulls the handle from under a request on another, nor from under a request the driver holds.
struct Device {
  Device(const Win32Api& a, HANDLE h, DWORD n) : api(a), handle(h), node(n) {}
  ~Device() { api.CloseHandle(handle); }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const Win32Api api;
  const HANDLE handle;
  const DWORD node;  // the device node the handle reaches; 0 when the system did not tell
  std::mutex io;     // one request on the handle at a time, as on every other backend
  // Set when a request's cancellation did not end in time: the driver still holds a request on
  // the handle, so no further request is sent on it.
  std::atomic<bool> stuck{false};
};

// One request as the driver sees it: the buffers it reads and writes, its OVERLAPPED and its
// event, all the port's own, so that a driver that ends a request late writes only here.
struct Transfer {
  Transfer(const Win32Api& api, std::shared_ptr<Device> d) : event(api), device(std::move(d)) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  Event event;
  OVERLAPPED overlapped{};
  std::vector<std::byte> in;
  std::vector<std::byte> out;
  std::shared_ptr<Device> device;  // its file handle stays open while the driver holds the request
};

class Win32Port final : public DriverPort {
 public:
  explicit Win32Port(const Win32Api& api) : api_(api) {}

  // Each entry point works out its error first and sets it as the very last step: the clean-up
  // on the way out (destroying the set, closing an event) is free to change the thread's error.
  bool Enumerate(std::string_view interfaceClass, std::vector<InterfaceEntry>& out) override {
    return Report(ListOncePerChange(interfaceClass, out));
  }

  bool InstanceAt(std::string_view interfaceClass, std::uint32_t position,
                  std::uint32_t& instance) override {
    return Report(Instance(interfaceClass, position, instance));
  }

  PortHandle Open(const std::string& devicePath) override {
    PortHandle handle = kInvalidPortHandle;
    Report(OpenPath(devicePath, handle));
    return handle;
  }

  bool IoControl(PortHandle handle, std::uint32_t code, const void* in, std::uint32_t inSize,
                 void* out, std::uint32_t outSize, std::uint32_t& bytesReturned) override {
    bytesReturned = 0;
    return Report(Request(handle, code, in, inSize, out, outSize, bytesReturned));
  }

  bool InstanceOf(PortHandle handle, std::uint32_t& instance) override {
    std::lock_guard lock(tableLock_);
    const auto it = handles_.find(handle);
    if (it == handles_.end() || it->second->node == 0) return false;
    instance = it->second->node;
    return true;
  }

  std::uint64_t DeviceListChanges() override {
    DeviceWatchWin32* const watch = Watch();
    return watch != nullptr ? watch->Changes() : DriverPort::DeviceListChanges();
  }

  std::uint64_t WaitForDeviceListChange(std::uint64_t seen,
                                        std::chrono::milliseconds timeout) override {
    DeviceWatchWin32* const watch = Watch();
    if (watch == nullptr) return DriverPort::WaitForDeviceListChange(seen, timeout);
    const std::uint64_t now = watch->Wait(seen, timeout);
    if (now != seen) t_woken = {this, now};
    return now;
  }

  std::uint64_t DeviceChanges(const std::string& devicePath) override {
    DeviceWatchWin32* const watch = Watch();
    if (watch == nullptr) return DriverPort::DeviceChanges(devicePath);
    const std::optional<std::wstring> path = PathToWide(devicePath);
    return path ? watch->InterfaceChanges(*path) : watch->Changes();
  }

  std::uint64_t WaitForDeviceChange(const std::string& devicePath, std::uint64_t seen,
                                    std::chrono::milliseconds timeout) override {
    DeviceWatchWin32* const watch = Watch();
    if (watch == nullptr) return DriverPort::WaitForDeviceChange(devicePath, seen, timeout);
    const std::optional<std::wstring> path = PathToWide(devicePath);
    const std::uint64_t now =
        path ? watch->WaitForInterface(*path, seen, timeout) : watch->Wait(seen, timeout);
    // Threads that one notice woke share the enumeration taken at the list's count.
    if (now != seen) t_woken = {this, watch->Changes()};
    return now;
  }

  std::string DeviceEventsFallback() {
    static_cast<void>(Watch());
    return fallback_;
  }

  void Close(PortHandle handle) override {
    std::shared_ptr<Device> device;
    {
      std::lock_guard lock(tableLock_);
      const auto it = handles_.find(handle);
      if (it == handles_.end()) return;
      device = std::move(it->second);
      handles_.erase(it);
    }
  }

 private:
  // Started at the first use; null when no notification can be had (the slow poll then).
  DeviceWatchWin32* Watch() {
    std::call_once(watchStarted_, [this] {
      const char* off = std::getenv("ZEBL_NO_DEVICE_EVENTS");
      if (off != nullptr && std::strcmp(off, "1") == 0) {
        fallback_ = "ZEBL_NO_DEVICE_EVENTS=1";
        return;
      }
      const std::optional<GUID> guid = ParseGuid(kBridgeInterfaceClass);
      if (!guid) return;
      DeviceWatchWin32::Failure failure;
      watch_ = DeviceWatchWin32::Start(api_, *guid, failure);
      if (watch_) return;
      try {
        fallback_ =
            std::string(failure.call) + " failed with error " + std::to_string(failure.error);
        // Said where a debugger or the system's debug-output viewer sees it, never on the
        // program's own output.
        const std::u16string line = ToUtf16("kl80x: no device change notifications (" + fallback_ +
                                            "); the device list is polled instead\n");
        ::OutputDebugStringW(reinterpret_cast<const wchar_t*>(line.c_str()));
      } catch (const std::bad_alloc&) {
        // The reason goes untold; the slow poll works all the same.
      }
    });
    return watch_.get();
  }

  static bool Report(DWORD error) {
    if (error == ERROR_SUCCESS) return true;
    SetLastSystemError(error);
    return false;
  }

  // The interface at `index` of `set`: false at the end of the set, or with `error` set when the
  // system fails.
  bool InterfaceAt(const DeviceSet& set, const GUID& guid, DWORD index, InterfaceEntry& entry,
                   DWORD& error) {
    error = ERROR_SUCCESS;
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    if (!api_.SetupDiEnumDeviceInterfaces(set.get(), nullptr, &guid, index, &data)) {
      const DWORD e = ::GetLastError();
      if (e != ERROR_NO_MORE_ITEMS) error = e;
      return false;
    }
    error = Detail(set, data, entry);
    return error == ERROR_SUCCESS;
  }

  // The path and device node of an interface of `set`.
  DWORD Detail(const DeviceSet& set, SP_DEVICE_INTERFACE_DATA& data, InterfaceEntry& entry) {
    // A first call with no buffer tells the size; the path may change between the calls (the
    // device left and another came), so a second shortfall asks again.
    DWORD required = 0;
    if (api_.SetupDiGetDeviceInterfaceDetailW(set.get(), &data, nullptr, 0, &required, nullptr)) {
      return ERROR_GEN_FAILURE;  // a detail that needs no room holds no path
    }
    DWORD e = ::GetLastError();
    for (int attempt = 0; e == ERROR_INSUFFICIENT_BUFFER && attempt < 4; ++attempt) {
      if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
        required = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
      }
      if (required > kMaxDetailBytes) return ERROR_GEN_FAILURE;
      // Storage from new[] of bytes may hold the detail structure (and is aligned for it).
      const std::unique_ptr<std::byte[]> buffer(new (std::nothrow) std::byte[required]);
      if (!buffer) return ERROR_NOT_ENOUGH_MEMORY;
      std::memset(buffer.get(), 0, required);
      auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.get());
      detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
      SP_DEVINFO_DATA node{};
      node.cbSize = sizeof node;
      const DWORD size = required;
      if (!api_.SetupDiGetDeviceInterfaceDetailW(set.get(), &data, detail, size, &required,
                                                 &node)) {
        e = ::GetLastError();  // read before the buffer goes
        continue;
      }
      // The path runs to its NUL, and never beyond the buffer whatever the system wrote.
      const std::size_t units = (size - kDetailPathOffset) / sizeof(WCHAR);
      std::wstring path(units, L'\0');
      std::memcpy(path.data(), buffer.get() + kDetailPathOffset, units * sizeof(WCHAR));
      path.resize(std::min(path.find(L'\0'), units));
      entry.devicePath = PathToUtf8(path);
      entry.deviceInstance = node.DevInst;
      return ERROR_SUCCESS;
    }
    return e == ERROR_SUCCESS ? ERROR_GEN_FAILURE : e;
  }

  // The device node of the interface at `path`, asked of the system by that path alone, without
  // an enumeration of the class. ERROR_FILE_NOT_FOUND when the path names no interface of the
  // bridge class, or one that is not active (its device has gone).
  DWORD NodeOf(const std::wstring& path, DWORD& node) {
    node = 0;
    const std::optional<GUID> guid = ParseGuid(kBridgeInterfaceClass);
    if (!guid) return ERROR_INVALID_PARAMETER;
    const DeviceSet set(api_);
    if (!set.valid()) return ::GetLastError();
    // What names no interface, or one gone by the time its detail is asked, is for the caller
    // nothing there.
    const auto nothingThere = [](DWORD e) {
      return e == ERROR_NO_SUCH_DEVICE_INTERFACE || e == ERROR_NO_SUCH_DEVINST
                 ? static_cast<DWORD>(ERROR_FILE_NOT_FOUND)
                 : e;
    };
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    if (!api_.SetupDiOpenDeviceInterfaceW(set.get(), path.c_str(), 0, &data)) {
      return nothingThere(::GetLastError());
    }
    if (std::memcmp(&data.InterfaceClassGuid, &*guid, sizeof(GUID)) != 0 ||
        (data.Flags & SPINT_ACTIVE) == 0 || (data.Flags & SPINT_REMOVED) != 0) {
      return ERROR_FILE_NOT_FOUND;
    }
    InterfaceEntry entry;
    const DWORD error = Detail(set, data, entry);
    if (error != ERROR_SUCCESS) return nothingThere(error);
    node = entry.deviceInstance;
    return ERROR_SUCCESS;
  }

  // The threads woken by one change share one enumeration: the first thread's enumeration after
  // its wake is answered from the list taken at that change count, when there is one. Every other
  // enumeration asks the system, so a caller that did not wait never gets a kept list.
  DWORD ListOncePerChange(std::string_view interfaceClass, std::vector<InterfaceEntry>& out) {
    const Woken woken = std::exchange(t_woken, Woken{});
    if (woken.port != this) return List(interfaceClass, out);
    // This thread's wait started the watcher, so it sees the pointer set.
    DeviceWatchWin32* const watch = watch_.get();
    std::lock_guard lock(snapshotLock_);
    const std::uint64_t changes = watch->Changes();
    if (changes == woken.changes && snapshot_ && snapshot_->changes == changes &&
        snapshot_->interfaceClass == interfaceClass) {
      try {
        out = snapshot_->entries;
      } catch (const std::bad_alloc&) {
        out.clear();
        return ERROR_NOT_ENOUGH_MEMORY;
      }
      return ERROR_SUCCESS;
    }
    // Held across the enumeration, so the other woken threads wait for this list, not the system.
    const DWORD error = List(interfaceClass, out);
    if (error != ERROR_SUCCESS) return error;
    try {
      snapshot_ = Snapshot{changes, std::string(interfaceClass), out};
    } catch (const std::bad_alloc&) {
      snapshot_.reset();
    }
    return ERROR_SUCCESS;
  }

  DWORD List(std::string_view interfaceClass, std::vector<InterfaceEntry>& out) {
    out.clear();
    const std::optional<GUID> guid = ParseGuid(interfaceClass);
    if (!guid) return ERROR_INVALID_PARAMETER;
    const DeviceSet set(api_, *guid);
    if (!set.valid()) return ::GetLastError();
    for (DWORD index = 0;; ++index) {
      InterfaceEntry entry;
      DWORD error = ERROR_SUCCESS;
      if (!InterfaceAt(set, *guid, index, entry, error)) {
        if (error != ERROR_SUCCESS) out.clear();
        return error;
      }
      out.push_back(std::move(entry));
    }
  }

  DWORD Instance(std::string_view interfaceClass, std::uint32_t position, std::uint32_t& instance) {
    const std::optional<GUID> guid = ParseGuid(interfaceClass);
    if (!guid) return ERROR_INVALID_PARAMETER;
    const DeviceSet set(api_, *guid);
    if (!set.valid()) return ::GetLastError();
    InterfaceEntry entry;
    DWORD error = ERROR_SUCCESS;
    if (!InterfaceAt(set, *guid, position, entry, error)) {
      return error != ERROR_SUCCESS ? error : ERROR_NO_MORE_ITEMS;
    }
    if (entry.deviceInstance == 0) return ERROR_NOT_FOUND;
    instance = entry.deviceInstance;
    return ERROR_SUCCESS;
  }

  DWORD OpenPath(const std::string& devicePath, PortHandle& handle) {
    const std::optional<std::wstring> path = PathToWide(devicePath);
    if (!path || path->empty()) return ERROR_FILE_NOT_FOUND;
    // Only an active interface of the bridge class is opened, never whatever else a path names.
    DWORD node = 0;
    if (const DWORD error = NodeOf(*path, node); error != ERROR_SUCCESS) return error;
    const HANDLE file = api_.CreateFileW(path->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                         OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (file == INVALID_HANDLE_VALUE) return ::GetLastError();
    // From here the Device owns the file handle, so no path out leaves it open.
    std::unique_ptr<Device> owner(new (std::nothrow) Device(api_, file, node));
    if (!owner) {
      api_.CloseHandle(file);
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    // The handle reaches the device present when it was opened: asked again now, the interface
    // must still be there on the same node, or the device left (and another may have come at
    // the same path) in between, and which one the handle reaches cannot be told.
    DWORD now = 0;
    if (const DWORD error = NodeOf(*path, now); error != ERROR_SUCCESS) return error;
    if (now != node) return ERROR_FILE_NOT_FOUND;
    try {
      std::shared_ptr<Device> device(std::move(owner));
      std::lock_guard lock(tableLock_);
      handles_.emplace(nextHandle_, std::move(device));
      handle = nextHandle_++;
    } catch (const std::bad_alloc&) {
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    return ERROR_SUCCESS;
  }

  DWORD Request(PortHandle handle, std::uint32_t code, const void* in, std::uint32_t inSize,
                void* out, std::uint32_t outSize, std::uint32_t& bytesReturned) {
    std::shared_ptr<Device> device;
    {
      std::lock_guard lock(tableLock_);
      const auto it = handles_.find(handle);
      if (it != handles_.end()) device = it->second;
    }
    if (!device) return ERROR_INVALID_HANDLE;
    if ((inSize != 0 && in == nullptr) || (outSize != 0 && out == nullptr)) {
      return ERROR_INVALID_PARAMETER;
    }
    ReapAbandoned();

    std::lock_guard lock(device->io);
    if (device->stuck.load()) return ERROR_BUSY;
    std::unique_ptr<Transfer> transfer;
    try {
      transfer = std::make_unique<Transfer>(api_, device);
      const auto* from = static_cast<const std::byte*>(in);
      transfer->in.assign(from, from + inSize);
      transfer->out.resize(outSize);
    } catch (const std::bad_alloc&) {
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (transfer->event.get() == nullptr) return ::GetLastError();
    transfer->overlapped.hEvent = transfer->event.get();
    DWORD transferred = 0;
    const DWORD error = Issue(*transfer, code, transferred);
    if (error == kAbandoned) {
      // The driver may still write into the transfer: it stays alive, and the handle unusable.
      device->stuck.store(true);
      Abandon(std::move(transfer));
      return ERROR_SEM_TIMEOUT;
    }
    if (error != ERROR_SUCCESS) return error;
    if (transferred > outSize) return ERROR_GEN_FAILURE;
    if (transferred != 0) std::memcpy(out, transfer->out.data(), transferred);
    bytesReturned = transferred;
    return ERROR_SUCCESS;
  }

  // Not a system error: the request was cancelled and the cancellation has not ended in time.
  static constexpr DWORD kAbandoned = 0xFFFFFFFF;

  // Sends one request and waits for it, at most ReplyTimeout() for the answer and as long again
  // for a cancellation to end.
  DWORD Issue(Transfer& t, std::uint32_t code, DWORD& transferred) {
    const HANDLE file = t.device->handle;
    void* const inData = t.in.empty() ? nullptr : t.in.data();
    void* const outData = t.out.empty() ? nullptr : t.out.data();
    if (api_.DeviceIoControl(file, code, inData, static_cast<DWORD>(t.in.size()), outData,
                             static_cast<DWORD>(t.out.size()), &transferred, &t.overlapped)) {
      return api_.GetOverlappedResult(file, &t.overlapped, &transferred, FALSE) ? ERROR_SUCCESS
                                                                                : ::GetLastError();
    }
    const DWORD error = ::GetLastError();
    if (error != ERROR_IO_PENDING) return error;
    const DWORD wait = api_.WaitForSingleObject(t.event.get(), TimeoutMilliseconds());
    if (wait == WAIT_OBJECT_0) {
      return api_.GetOverlappedResult(file, &t.overlapped, &transferred, FALSE) ? ERROR_SUCCESS
                                                                                : ::GetLastError();
    }
    const DWORD waitError = wait == WAIT_TIMEOUT  ? ERROR_SEM_TIMEOUT
                            : wait == WAIT_FAILED ? ::GetLastError()
                                                  : ERROR_GEN_FAILURE;
    // The driver owns the buffers and the OVERLAPPED until the request has ended: cancel it and
    // wait, bounded again, for it to end whichever way.
    api_.CancelIoEx(file, &t.overlapped);
    if (api_.WaitForSingleObject(t.event.get(), TimeoutMilliseconds()) != WAIT_OBJECT_0) {
      return kAbandoned;
    }
    if (!api_.GetOverlappedResult(file, &t.overlapped, &transferred, FALSE)) {
      const DWORD ended = ::GetLastError();
      return ended == ERROR_OPERATION_ABORTED ? waitError : ended;
    }
    return ERROR_SUCCESS;  // it completed before the cancellation reached it: the answer is good
  }

  void Abandon(std::unique_ptr<Transfer> transfer) {
    std::lock_guard lock(abandonedLock_);
    try {
      abandoned_.push_back(std::move(transfer));
    } catch (const std::bad_alloc&) {
      // Never freed, rather than freed under the driver.
      static_cast<void>(transfer.release());
    }
  }

  // Frees the abandoned requests that the driver has ended since.
  void ReapAbandoned() {
    std::lock_guard lock(abandonedLock_);
    std::erase_if(abandoned_, [this](const std::unique_ptr<Transfer>& t) {
      return api_.WaitForSingleObject(t->event.get(), 0) == WAIT_OBJECT_0;
    });
  }

 public:
  ~Win32Port() override {
    ReapAbandoned();
    // What the driver still holds stays alive for the rest of the process, with its handles.
    for (std::unique_ptr<Transfer>& t : abandoned_) static_cast<void>(t.release());
  }

 private:
  const Win32Api api_;
  std::mutex tableLock_;
  std::unordered_map<PortHandle, std::shared_ptr<Device>> handles_;
  PortHandle nextHandle_ = 1;
  std::mutex abandonedLock_;
  std::vector<std::unique_ptr<Transfer>> abandoned_;
  // The list taken at a change count, for the threads that the change woke.
  struct Snapshot {
    std::uint64_t changes = 0;
    std::string interfaceClass;
    std::vector<InterfaceEntry> entries;
  };
  std::mutex snapshotLock_;
  std::optional<Snapshot> snapshot_;
  // The change count that the calling thread's last wait returned with, on which port.
  struct Woken {
    const Win32Port* port = nullptr;
    std::uint64_t changes = 0;
  };
  static thread_local Woken t_woken;
  std::once_flag watchStarted_;
  // Why the waits are the slow poll; empty while the watcher runs. Set once, inside watchStarted_.
  std::string fallback_;
  // Last, so that the watcher stops first.
  std::unique_ptr<DeviceWatchWin32> watch_;
};

thread_local Win32Port::Woken Win32Port::t_woken;

}  // namespace

Win32Api SystemWin32Api() {
  Win32Api api{};
  api.SetupDiGetClassDevsW = ::SetupDiGetClassDevsW;
  api.SetupDiEnumDeviceInterfaces = ::SetupDiEnumDeviceInterfaces;
  api.SetupDiGetDeviceInterfaceDetailW = ::SetupDiGetDeviceInterfaceDetailW;
  api.SetupDiDestroyDeviceInfoList = ::SetupDiDestroyDeviceInfoList;
  api.SetupDiCreateDeviceInfoList = ::SetupDiCreateDeviceInfoList;
  api.SetupDiOpenDeviceInterfaceW = ::SetupDiOpenDeviceInterfaceW;
  api.CreateFileW = ::CreateFileW;
  api.DeviceIoControl = ::DeviceIoControl;
  api.CreateEventW = ::CreateEventW;
  api.WaitForSingleObject = ::WaitForSingleObject;
  api.GetOverlappedResult = ::GetOverlappedResult;
  api.CancelIoEx = ::CancelIoEx;
  api.CloseHandle = ::CloseHandle;
  api.RegisterDeviceNotificationW = ::RegisterDeviceNotificationW;
  api.UnregisterDeviceNotification = ::UnregisterDeviceNotification;
  return api;
}

std::unique_ptr<DriverPort> MakeWin32Port(const Win32Api& api) {
  return std::make_unique<Win32Port>(api);
}

std::string DeviceEventsFallback(DriverPort& port) {
  auto* const win32 = dynamic_cast<Win32Port*>(&port);
  return win32 != nullptr ? win32->DeviceEventsFallback() : std::string("not a Win32 port");
}

}  // namespace kl80x::port
