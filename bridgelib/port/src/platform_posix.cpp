// SPDX-License-Identifier: MIT
// POSIX hosts have no bridge driver: the default backend is the emulator's client, and the last
// system error is a thread-local of the port's own.
#include "default_port.h"
#include "kl80x/port/emulated_port.h"

namespace kl80x::port {
namespace {
thread_local std::uint32_t t_lastSystemError = win32::kSuccess;
}  // namespace

std::uint32_t GetLastSystemError() {
  return t_lastSystemError;
}

void SetLastSystemError(std::uint32_t error) {
  t_lastSystemError = error;
}

std::unique_ptr<DriverPort> MakeDefaultPort() {
  return MakeEmulatedPort();
}

}  // namespace kl80x::port
