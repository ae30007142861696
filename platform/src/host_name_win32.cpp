// SPDX-License-Identifier: MIT
#include <windows.h>

#include "kl80x/platform/host_name.h"
#include "wide_win32.h"

namespace kl80x::platform {

// Asks Windows for the name's length, then the name, returned as UTF-8.
std::string HostName() {
  DWORD size = 0;
  ::GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
  if (size == 0) return {};
  std::wstring name(size, L'\0');
  if (::GetComputerNameExW(ComputerNameDnsHostname, name.data(), &size) == 0) return {};
  // On success size no longer counts the terminator, so this cuts it.
  name.resize(size);
  return detail::Utf8(name);
}

}  // namespace kl80x::platform
