// SPDX-License-Identifier: MIT
// The device access library: opening KL80X bridges through the bridge driver, transferring the
// chip configuration, version queries and the device list.
#pragma once

#include <atomic>
#include <cstdint>

#include "kl80x/config/chip_configuration.h"

namespace kl80x {

using BridgeStatus = std::uint32_t;
namespace status {
inline constexpr BridgeStatus Ok = 0;
inline constexpr BridgeStatus UnknownHandle = 1;
inline constexpr BridgeStatus NoDevice = 2;
inline constexpr BridgeStatus OpenFailed = 3;
inline constexpr BridgeStatus RequestFailed = 4;
inline constexpr BridgeStatus OutOfMemory = 5;
inline constexpr BridgeStatus BadParameter = 6;
inline constexpr BridgeStatus MissingArgument = 16;
inline constexpr BridgeStatus NoMoreItems = 18;
inline constexpr BridgeStatus TimedOut = 19;
inline constexpr BridgeStatus Aborted = 20;
inline constexpr BridgeStatus Pending = 24;
inline constexpr BridgeStatus Incomplete = 25;
inline constexpr BridgeStatus EndOfFile = 26;
inline constexpr BridgeStatus Busy = 27;
inline constexpr BridgeStatus NoSystemResources = 28;
inline constexpr BridgeStatus Disconnected = 30;
inline constexpr BridgeStatus SystemError = 32;
}  // namespace status

// The name of a status as this header spells it ("NoDevice"); null for a value that no entry
// returns. Never blocks; any thread.
const char* XQ_StatusName(BridgeStatus status);

struct DeviceRecord;
// Opaque identity of an open bridge; null is "none". A value is never given out twice in a
// process: once released, it stays unknown to every entry.
using DeviceHandle = DeviceRecord*;

// Chip types.
inline constexpr std::uint32_t kChipKL800 = 800;
inline constexpr std::uint32_t kChipKL801 = 801;
inline constexpr std::uint32_t kUnknownChip = 3;

// XQ_Open mode flags.
inline constexpr std::uint32_t OpenBySerialNumber = 1;
inline constexpr std::uint32_t OpenByDescription = 2;
inline constexpr std::uint32_t OpenFirst = 8;
inline constexpr std::uint32_t OpenByIndex = 16;

// XQ_QueryDevices flags.
inline constexpr std::uint32_t QueryCount = 0x80000000u;
inline constexpr std::uint32_t QueryByIndex = 0x40000000u;
inline constexpr std::uint32_t QueryAll = 0x20000000u;
inline constexpr std::uint32_t QuerySerialNumber = 1;
inline constexpr std::uint32_t QueryDescription = 2;
inline constexpr std::uint32_t QueryZeroForUnopenable = 4;

// DeviceListEntry::Flags bits.
inline constexpr std::uint32_t Opened = 1;
inline constexpr std::uint32_t Usb2 = 2;
inline constexpr std::uint32_t Usb3 = 4;

// The chip library's interface version that XQ_GetLibraryVersion reports. It is not the project's
// version (kl80x/version.h, the packages, the shared library's file name), and stays as it is.
inline constexpr std::uint32_t kLibraryVersion = 0x01030008;

struct DeviceListEntry {
  std::uint32_t Flags = 0;
  std::uint32_t Type = 0;
  std::uint32_t ID = 0;
  std::uint32_t OpenState = 0;
  char SerialNumber[16] = {};
  char Description[32] = {};
  DeviceHandle xqHandle = nullptr;
};

// `first` is a NUL-terminated text in the name modes; in OpenByIndex mode the position is
// passed as its numeric value (see PositionArgument).
// With `stop` given and set, the open sends no further driver request once the one in flight
// has completed, releases what it opened and returns Aborted.
BridgeStatus XQ_Open(const void* first, std::uint32_t flags, DeviceHandle* handle,
                     const std::atomic<bool>* stop = nullptr);
BridgeStatus XQ_Release(DeviceHandle handle);

BridgeStatus XQ_GetChipConfiguration(DeviceHandle handle, ChipConfiguration* record);
// A null record erases the chip's stored configuration.
BridgeStatus XQ_SetChipConfiguration(DeviceHandle handle, ChipConfiguration* record);
BridgeStatus XQ_GetDriverVersion(DeviceHandle handle, std::uint32_t* version);
BridgeStatus XQ_GetFirmwareVersion(DeviceHandle handle, std::uint32_t* version);
BridgeStatus XQ_GetLibraryVersion(std::uint32_t* version);
BridgeStatus XQ_GetVIDPID(DeviceHandle handle, std::uint16_t* vid, std::uint16_t* pid);

BridgeStatus XQ_RefreshDeviceList(std::uint32_t* count);
// Copies the list of the last refresh. `entries` must have room for the count that the calling
// thread's last refresh reported (the list's count when this thread never refreshed); no more
// than that is copied, and `count` says how many were. Prefer XQ_CopyDeviceListN.
BridgeStatus XQ_CopyDeviceList(DeviceListEntry* entries, std::uint32_t* count);
// Copies at most `capacity` entries of the last refresh's list into `entries` (which may be null
// when `capacity` is 0). `copied` receives how many were copied; `more`, when given, how many
// did not fit (0 when the whole list was copied). BadParameter when `copied` is null.
BridgeStatus XQ_CopyDeviceListN(DeviceListEntry* entries, std::uint32_t capacity,
                                std::uint32_t* copied, std::uint32_t* more);

// What names one bridge for as long as it stays plugged in, through its restarts: its device
// path and its device-instance number. A bridge's position in the list is only the order of the
// last enumeration.
inline constexpr std::uint32_t kDevicePathCapacity = 1024;  // NUL included
struct DeviceIdentity {
  std::uint32_t DeviceInstance = 0;           // 0 when the system cannot tell
  char DevicePath[kDevicePathCapacity] = {};  // NUL-terminated; empty when it did not fit
};

// XQ_CopyDeviceListN with each entry's identity beside it, both from the same refresh:
// `entries[i]` and `identities[i]` describe the same bridge. Either array may be null; at most
// `capacity` of each are copied; `copied` and `more` as XQ_CopyDeviceListN. Statuses: Ok;
// BadParameter when `copied` is null, or both arrays are null and `capacity` is not 0. Waits
// only for a refresh running on another thread; any thread.
BridgeStatus XQ_CopyDeviceIdentities(DeviceListEntry* entries, DeviceIdentity* identities,
                                     std::uint32_t capacity, std::uint32_t* copied,
                                     std::uint32_t* more);

// The identities of the present bridges from one enumeration, in list order, opening none of
// them: at most `capacity` into `identities` (which may be null when `capacity` is 0); `copied`
// receives how many were copied and `more`, when given, how many did not fit, so that
// `copied + more` is the count that QueryCount gives. Statuses: Ok; BadParameter when `copied`
// is null, or `identities` is null and `capacity` is not 0; SystemError when the device list
// cannot be read (nothing is copied). Blocks for one enumeration; any thread.
BridgeStatus XQ_EnumerateDeviceIdentities(DeviceIdentity* identities, std::uint32_t capacity,
                                          std::uint32_t* copied, std::uint32_t* more);

// Opens the bridge at `devicePath` and no other: when `instance` is not 0 the bridge must also
// have that device-instance number (it says so itself at the open), else nothing stays open and
// NoDevice is returned. It then identifies and confirms the open as XQ_Open does. The device
// folder is not enumerated again where the driver port can tell the opened bridge's instance
// number (the emulated port can; elsewhere the path is looked up in one enumeration).
// Blocks for the open and five requests, each bounded by the port's reply bound.
// Statuses: Ok; MissingArgument (null path or handle); BadParameter (an empty path, or one of
// kDevicePathCapacity bytes or more); NoDevice (nothing at that path now, or another instance
// number); OpenFailed (it is there but cannot be opened: held by another program or handle);
// OutOfMemory; or the status of a failed ConfirmOpen. On failure `*handle` is left as it was
// or cleared, never a released record. Any thread; two threads opening the same bridge get it
// once and OpenFailed once.
BridgeStatus XQ_OpenByPath(const char* devicePath, std::uint32_t instance, DeviceHandle* handle);

// Opens the present bridge with this device-instance number, wherever it stands in the list:
// one enumeration, then XQ_OpenByPath with its path. BadParameter for instance 0, NoDevice when
// no present bridge has it; otherwise as XQ_OpenByPath. Blocking as XQ_OpenByPath plus one
// enumeration; any thread.
BridgeStatus XQ_OpenByInstance(std::uint32_t instance, DeviceHandle* handle);

// The identity of an open bridge: the path it was opened at and its device-instance number.
// Statuses: Ok; UnknownHandle; MissingArgument (null identity); BadParameter when the path does
// not fit (the identity then holds the instance number and an empty path). Sends nothing, never
// blocks; any thread, while the handle stays open.
BridgeStatus XQ_GetDeviceIdentity(DeviceHandle handle, DeviceIdentity* identity);

// The serial-number (QuerySerialNumber) or description (QueryDescription) text of an open
// bridge, read from its USB string descriptor as XQ_Open's name modes read it, NUL-terminated
// in `text` (at least kQueryTextCapacity bytes). `which` holds exactly one of the two flags,
// else BadParameter; MissingArgument for a null text; UnknownHandle; else the request's status.
// Blocks for one request (bounded by the port's reply bound); any thread.
BridgeStatus XQ_GetDescriptorText(DeviceHandle handle, std::uint32_t which, char* text);

// A number that changes whenever the present bridges may have changed (one arrived, left or
// restarted). Take it before the look at the bridges that the caller wants to see change.
// Never blocks, sends nothing; any thread.
std::uint64_t XQ_GetDeviceListChanges();

// Waits until the number above differs from `seen` or `timeoutMs` passes, and returns its value
// then (`seen` on a time-out). One watcher per process serves every waiting thread; where the
// system cannot tell of changes a short pause stands in and a value other than `seen` comes back,
// so that the caller looks again. Blocks at most `timeoutMs`; any thread.
std::uint64_t XQ_WaitForDeviceListChange(std::uint64_t seen, std::uint32_t timeoutMs);

// The two above for the one bridge at `devicePath` (as XQ_CopyDeviceIdentities gives it): the
// number changes whenever that bridge may have arrived, left or restarted, or the whole list may
// have changed, and where the system can tell, a change of another bridge does not wake the
// waiter. A null path means the whole list. Never blocks / blocks at most `timeoutMs`; any
// thread.
std::uint64_t XQ_GetDeviceChanges(const char* devicePath);
std::uint64_t XQ_WaitForDeviceChange(const char* devicePath, std::uint64_t seen,
                                     std::uint32_t timeoutMs);

// QueryCount: first is a std::uint32_t* for the count, second ignored.
// QueryByIndex: first is the position (as a numeric value), second a char buffer.
// QueryAll: first is a char** array of buffers, second a std::uint32_t* for the count.
// Texts are copied without a terminating NUL: the caller clears its buffers first. Every text
// buffer must hold at least kQueryTextCapacity bytes (the longest descriptor text and a NUL).
inline constexpr std::uint32_t kQueryTextCapacity = 127;
BridgeStatus XQ_QueryDevices(void* first, void* second, std::uint32_t flags);

// Typed helpers for passing a position where the entries take a pointer-sized value.
inline const void* PositionArgument(std::uintptr_t position) {
  return reinterpret_cast<const void*>(position);
}

}  // namespace kl80x
