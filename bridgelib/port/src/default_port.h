// SPDX-License-Identifier: MIT
// The platform's own backend, which the library uses unless a test installs another port.
#pragma once

#include <memory>

#include "kl80x/port/driver_port.h"

namespace kl80x::port {

std::unique_ptr<DriverPort> MakeDefaultPort();

}  // namespace kl80x::port
