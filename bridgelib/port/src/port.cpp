// SPDX-License-Identifier: MIT
// The choice of the active port.
#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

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

std::uint64_t SlowPollWait(std::uint64_t seen, std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) return seen;
  std::this_thread::sleep_for(std::min(timeout, kDeviceListSlowPoll));
  return seen + 1;
}

std::uint64_t DriverPort::WaitForDeviceListChange(std::uint64_t seen,
                                                  std::chrono::milliseconds timeout) {
  return SlowPollWait(seen, timeout);
}

void SetActivePort(DriverPort* port) {
  g_installedPort.store(port, std::memory_order_release);
}

}  // namespace kl80x::port
