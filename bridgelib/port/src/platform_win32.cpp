// SPDX-License-Identifier: MIT
// On Windows the default backend is the bridge driver itself, and the last system error is the
// thread's own Win32 last error, so that the port's numbers and the system's never disagree.
#include <windows.h>

#include "default_port.h"
#include "win32_port.h"

namespace kl80x::port {

std::uint32_t GetLastSystemError() {
  return ::GetLastError();
}

void SetLastSystemError(std::uint32_t error) {
  ::SetLastError(error);
}

std::unique_ptr<DriverPort> MakeDefaultPort() {
  return MakeWin32Port();
}

}  // namespace kl80x::port
