// SPDX-License-Identifier: MIT
// The choice of the active port.
#include <atomic>
#include <memory>

#include "default_port.h"
#include "kl80x/port/driver_port.h"

namespace kl80x::port {
namespace {

std::atomic<DriverPort*> g_installedPort{nullptr};

// Built on first use and kept for the life of the process: threads still inside the library
// at exit must never find it destroyed.
DriverPort& DefaultPort() {
  static DriverPort* const port = MakeDefaultPort().release();
  return *port;
}

}  // namespace

DriverPort& ActivePort() {
  if (DriverPort* installed = g_installedPort.load(std::memory_order_acquire)) return *installed;
  return DefaultPort();
}

void SetActivePort(DriverPort* port) {
  g_installedPort.store(port, std::memory_order_release);
}

}  // namespace kl80x::port
