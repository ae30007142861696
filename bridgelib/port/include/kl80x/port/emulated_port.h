// The driver port's default backend on this host: a client of the bridge emulator, which serves
// each emulated bridge on a Unix-domain socket in the device directory.
#pragma once

#include <memory>
#include <string>

#include "kl80x/port/driver_port.h"

namespace kl80x::port {

// $ZEBL_DEVICE_DIR, else $XDG_RUNTIME_DIR/zebl, else /tmp/zebl-<uid>.
std::string DeviceDirectory();

std::unique_ptr<DriverPort> MakeEmulatedPort();

}  // namespace kl80x::port
