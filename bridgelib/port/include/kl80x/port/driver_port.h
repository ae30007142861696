// SPDX-License-Identifier: MIT
// The driver port: the one seam through which the device access library reaches the platform's
// device services and the bridge driver. Errors are reported Windows-style: a failed call sets
// the calling thread's last system error to a Windows error number.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kl80x::port {

// Windows error numbers that the port reports and the library translates.
namespace win32 {
inline constexpr std::uint32_t kSuccess = 0;
inline constexpr std::uint32_t kInvalidFunction = 1;
inline constexpr std::uint32_t kFileNotFound = 2;
inline constexpr std::uint32_t kAccessDenied = 5;
inline constexpr std::uint32_t kInvalidHandle = 6;
inline constexpr std::uint32_t kNotEnoughMemory = 8;
inline constexpr std::uint32_t kGenFailure = 31;
inline constexpr std::uint32_t kSharingViolation = 32;
inline constexpr std::uint32_t kHandleEof = 38;
inline constexpr std::uint32_t kDevNotExist = 55;
inline constexpr std::uint32_t kInvalidParameter = 87;
inline constexpr std::uint32_t kInsufficientBuffer = 122;
inline constexpr std::uint32_t kSemTimeout = 121;
inline constexpr std::uint32_t kBusy = 170;
inline constexpr std::uint32_t kNoMoreItems = 259;
inline constexpr std::uint32_t kOperationAborted = 995;
inline constexpr std::uint32_t kIoIncomplete = 996;
inline constexpr std::uint32_t kIoPending = 997;
inline constexpr std::uint32_t kDeviceNotConnected = 1167;
inline constexpr std::uint32_t kBadDevice = 1200;
inline constexpr std::uint32_t kNoSystemResources = 1450;
}  // namespace win32

// The calling thread's last system error.
std::uint32_t GetLastSystemError();
void SetLastSystemError(std::uint32_t error);

// The bridge driver's device-interface class.
inline constexpr std::string_view kBridgeInterfaceClass = "{5C2A9E41-0D7B-4F63-8A1E-B94C37D0E528}";

struct InterfaceEntry {
  std::string devicePath;
  std::uint32_t deviceInstance = 0;  // 0 when the system cannot tell
};

using PortHandle = std::int64_t;
inline constexpr PortHandle kInvalidPortHandle = -1;

class DriverPort {
 public:
  virtual ~DriverPort() = default;

  // The present interfaces of `interfaceClass`, in enumeration order. False (and the last
  // error set) when the set cannot be had.
  virtual bool Enumerate(std::string_view interfaceClass, std::vector<InterfaceEntry>& out) = 0;

  // The device-instance number of the interface at `position`, asked anew. False when the
  // system cannot tell (no such position, or the device vanished).
  virtual bool InstanceAt(std::string_view interfaceClass, std::uint32_t position,
                          std::uint32_t& instance) = 0;

  // Opens a device path for exclusive use; kInvalidPortHandle and the last error on failure.
  virtual PortHandle Open(const std::string& devicePath) = 0;

  // One synchronous I/O-control call. `in` and `out` may be the same buffer. On success
  // `bytesReturned` holds how many bytes of `out` the driver filled (never more than outSize).
  virtual bool IoControl(PortHandle handle, std::uint32_t code, const void* in,
                         std::uint32_t inSize, void* out, std::uint32_t outSize,
                         std::uint32_t& bytesReturned) = 0;

  virtual void Close(PortHandle handle) = 0;

  // The device-instance number of the device that an open handle reaches, as the device itself
  // tells it at the open. False when this port cannot tell without an enumeration; the library
  // then looks the path up in one.
  virtual bool InstanceOf(PortHandle /*handle*/, std::uint32_t& /*instance*/) { return false; }

  // The calling thread begins or ends a run of enumerations that belong together (a device-list
  // refresh). Between the two a port may answer from what it learnt at the run's first
  // enumeration about which interfaces are alive; a device that leaves meanwhile then fails to
  // open, as one that leaves right after an enumeration does. Runs do not nest.
  virtual void BeginEnumerationRun() {}
  virtual void EndEnumerationRun() {}

  // A number that changes whenever the present interfaces may have changed. Take it before the
  // enumeration whose result the caller wants to see change.
  virtual std::uint64_t DeviceListChanges() { return 0; }

  // Waits until DeviceListChanges() differs from `seen` or `timeout` passes, and returns its
  // value then (`seen` on a time-out). One watcher per port serves every waiting thread. A port
  // that cannot be told of changes waits a short slow-poll pause instead and returns a value
  // other than `seen`, so that the caller enumerates again.
  virtual std::uint64_t WaitForDeviceListChange(std::uint64_t seen,
                                                std::chrono::milliseconds timeout);

  // The same for the one interface at `devicePath`: a number that changes whenever that
  // interface may have come, gone or changed, or the whole list may have (its folder made or
  // removed, notifications lost). It changes at least whenever DeviceListChanges() would for
  // that interface; it need not change for other interfaces. By default the list-wide number.
  virtual std::uint64_t DeviceChanges(const std::string& /*devicePath*/) {
    return DeviceListChanges();
  }

  // Waits until DeviceChanges(devicePath) differs from `seen` or `timeout` passes, and returns
  // its value then (`seen` on a time-out). Where the port can tell, a change of another
  // interface does not wake the caller, so that many threads each waiting for their own bridge
  // are not all woken by every arrival. By default the list-wide wait.
  virtual std::uint64_t WaitForDeviceChange(const std::string& /*devicePath*/, std::uint64_t seen,
                                            std::chrono::milliseconds timeout) {
    return WaitForDeviceListChange(seen, timeout);
  }
};

// The pause of the slow poll that stands in for change notifications where none can be had.
inline constexpr std::chrono::milliseconds kDeviceListSlowPoll{25};

// The slow poll: sleeps the pause (or `timeout`, if shorter) and reports a change.
std::uint64_t SlowPollWait(std::uint64_t seen, std::chrono::milliseconds timeout);

// Marks one enumeration run for the life of the object.
class EnumerationRun {
 public:
  explicit EnumerationRun(DriverPort& port) : port_(port) { port_.BeginEnumerationRun(); }
  ~EnumerationRun() { port_.EndEnumerationRun(); }
  EnumerationRun(const EnumerationRun&) = delete;
  EnumerationRun& operator=(const EnumerationRun&) = delete;

 private:
  DriverPort& port_;
};

// The port the library uses. By default the platform's backend (the emulator's client on POSIX
// hosts, the bridge driver on Windows); tests install their own.
DriverPort& ActivePort();
// Installs `port` (not owned) as the active port; null restores the default. Not thread-safe:
// call it before the library is used.
void SetActivePort(DriverPort* port);

}  // namespace kl80x::port
