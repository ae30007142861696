// SPDX-License-Identifier: MIT
#include <windows.h>

#include <string>

#include "kl80x/log/format.h"
#include "kl80x/production/station.h"

namespace kl80x::production {

std::string DefaultStationName() {
  DWORD units = 0;
  ::GetComputerNameExW(ComputerNameDnsHostname, nullptr, &units);
  // The first call, given no buffer, sets units to the size needed with the closing NUL; the
  // second sets it to the length without it. For "PC7" that is 4, then 3, so the resize below
  // drops the NUL.
  if (units == 0) return "station";
  std::wstring name(units, L'\0');
  if (!::GetComputerNameExW(ComputerNameDnsHostname, name.data(), &units) || units == 0)
    return "station";
  name.resize(units);
  return ToUtf8(std::u16string(name.begin(), name.end()));
}

}  // namespace kl80x::production
