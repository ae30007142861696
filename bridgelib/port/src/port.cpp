// The calling thread's last system error and the choice of the active port.
#include <atomic>
#include <memory>

#include "kl80x/port/driver_port.h"
#include "kl80x/port/emulated_port.h"

namespace kl80x::port {
namespace {

thread_local std::uint32_t t_lastSystemError = win32::kSuccess;

std::atomic<DriverPort*> g_installedPort{nullptr};

// Built on first use and kept for the life of the process: threads still inside the library
// at exit must never find it destroyed.
DriverPort& DefaultPort() {
  static DriverPort* const port = MakeEmulatedPort().release();
  return *port;
}

}  // namespace

std::uint32_t GetLastSystemError() {
  return t_lastSystemError;
}

void SetLastSystemError(std::uint32_t error) {
  t_lastSystemError = error;
}

DriverPort& ActivePort() {
  if (DriverPort* installed = g_installedPort.load(std::memory_order_acquire)) return *installed;
  return DefaultPort();
}

void SetActivePort(DriverPort* port) {
  g_installedPort.store(port, std::memory_order_release);
}

}  // namespace kl80x::port
