// SPDX-License-Identifier: MIT
// The driver port's default backend on this host: a client of the bridge emulator, which serves
// each emulated bridge on a Unix-domain socket in the device directory (protocol in wire.h).
//
// Errors, as the status table expects them:
//   device folder not private, or unreadable    5  (access denied); nothing is connected
//   open: no such entry, connection refused     2  (file not found)
//   open: the bridge is held by another client  32 (sharing violation)
//   I/O control on an unknown handle            6  (invalid handle)
//   buffer sizes beyond the protocol's limit    87 (invalid parameter)
//   the emulator went away                      1167 (device not connected)
//   no reply within the reply bound             121 (semaphore timeout)
//   a reply that cannot be trusted              31 (general failure); the connection is dropped
//                                               and later calls on the handle give 1167
//   any error the emulated driver reports       that error
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "kl80x/port/device_directory.h"
#include "kl80x/port/driver_port.h"
#include "kl80x/port/reply_timeout.h"

namespace kl80x::port {

struct EmulatedPortOptions {
  // Empty: DeviceDirectory(), looked up at every enumeration.
  std::string deviceDirectory;
  // Zero: ReplyTimeout() (the bound on each wait for the emulator), looked up at every call.
  std::chrono::milliseconds replyTimeout{0};
  // Whether the port is told of changes of the device folder (inotify). Off, or where the
  // system gives none, or when $ZEBL_NO_DEVICE_EVENTS is 1, waits for a change poll slowly.
  bool deviceEvents = true;
};

std::unique_ptr<DriverPort> MakeEmulatedPort(EmulatedPortOptions options = {});

}  // namespace kl80x::port
