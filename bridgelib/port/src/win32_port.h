// SPDX-License-Identifier: MIT
// The driver port on Windows: SetupAPI finds the bridge driver's interfaces, CreateFileW opens
// one, and each request is one overlapped DeviceIoControl with a bounded wait.
//
// Every Win32 call the port makes goes through one table of function pointers, so that tests
// can script the system's answers. Windows builds only.
#pragma once

#include <windows.h>
// setupapi.h needs windows.h first.
#include <setupapi.h>

#include <memory>
#include <string>

#include "kl80x/port/driver_port.h"

namespace kl80x::port {

struct Win32Api {
  decltype(&::SetupDiGetClassDevsW) SetupDiGetClassDevsW;
  decltype(&::SetupDiEnumDeviceInterfaces) SetupDiEnumDeviceInterfaces;
  decltype(&::SetupDiGetDeviceInterfaceDetailW) SetupDiGetDeviceInterfaceDetailW;
  decltype(&::SetupDiDestroyDeviceInfoList) SetupDiDestroyDeviceInfoList;
  // One interface looked up by its path, in a set of its own: the open by path.
  decltype(&::SetupDiCreateDeviceInfoList) SetupDiCreateDeviceInfoList;
  decltype(&::SetupDiOpenDeviceInterfaceW) SetupDiOpenDeviceInterfaceW;
  decltype(&::CreateFileW) CreateFileW;
  decltype(&::DeviceIoControl) DeviceIoControl;
  decltype(&::CreateEventW) CreateEventW;
  decltype(&::WaitForSingleObject) WaitForSingleObject;
  decltype(&::GetOverlappedResult) GetOverlappedResult;
  decltype(&::CancelIoEx) CancelIoEx;
  decltype(&::CloseHandle) CloseHandle;
  // The class's interface arrivals and removals, on the watcher's message-only window.
  decltype(&::RegisterDeviceNotificationW) RegisterDeviceNotificationW;
  decltype(&::UnregisterDeviceNotification) UnregisterDeviceNotification;
};

// The system's own entries.
Win32Api SystemWin32Api();

// Errors are the system's own numbers, passed up unchanged, except:
//   a device path that is not valid UTF-8 or holds a NUL           2   (file not found)
//   a path that names no active interface of the bridge class      2   (file not found)
//   a request with a null buffer for a non-zero size               87  (invalid parameter)
//   a handle this port did not open, or has closed                 6   (invalid handle)
//   no completion within ReplyTimeout(): cancelled, and once the    121 (semaphore timeout)
//   cancellation has finished, or when it has not within as long
//   again (then the handle takes no further request)
//   a request on a handle whose cancelled request the driver holds  170 (busy)
//   a driver that reports more bytes than the output buffer holds  31  (general failure)
//
// Each request goes to the driver in buffers of the port's own, copied to and from the caller's:
// a request whose cancellation never ends keeps its buffers, OVERLAPPED, event and file handle
// alive for the driver (freed once it has ended, or never), and the caller's call returns.
//
// An open looks the path up by itself (SetupDiOpenDeviceInterfaceW, no enumeration of the class)
// before CreateFileW, so that nothing but an active interface of the bridge class is ever opened,
// and again once the handle is open: the device node must be the same both times, and it is the
// instance number InstanceOf() gives for the handle.
//
// Changes of the device list come from one watcher thread per port, started at the first wait
// or change count: a message-only window of its own registered with
// RegisterDeviceNotificationW for the class's interfaces, counting each arrival and removal, for
// the list and for the interface the notice names (its dbcc_name, compared with device paths
// without regard to case). A thread waiting for the list wakes at every notice; one waiting for
// one interface wakes at the notices naming it, and at those naming none that can be matched.
// Where that registration cannot be had, or
// $ZEBL_NO_DEVICE_EVENTS is 1, the waits are the slow poll. The watcher stops and is joined
// when the port is destroyed. The threads that one change wakes share one enumeration: each
// one's first enumeration after its wake is answered from the list taken at that change count;
// every other enumeration asks SetupAPI.
//
// The instance number of an interface is the DEVINST of its device node, as SetupAPI gives it
// with the interface's detail: the handle of the node in the running system's device tree. It
// stays the same while the device stays plugged in.
std::unique_ptr<DriverPort> MakeWin32Port(const Win32Api& api = SystemWin32Api());

// Why the device-change waits of `port`, a port MakeWin32Port made, are the slow poll: the call
// that failed and its error number ("CreateWindowExW failed with error 1400"), or the variable
// that switched notifications off; empty while its watcher runs. Starts the watcher if nothing
// has yet. The port also says it once in the system's debug output (OutputDebugStringW).
std::string DeviceEventsFallback(DriverPort& port);

}  // namespace kl80x::port
