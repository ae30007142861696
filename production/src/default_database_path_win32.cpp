// SPDX-License-Identifier: MIT
#include <windows.h>

#include <string>

#include "kl80x/log/format.h"
#include "kl80x/production/audit_store.h"

namespace kl80x::production {

// The user's local application data folder: per user and per machine, as a station's database
// is.
std::string DefaultDatabasePath() {
  const DWORD units = ::GetEnvironmentVariableW(L"LOCALAPPDATA", nullptr, 0);
  if (units <= 1) return "";
  std::wstring local(units, L'\0');
  const DWORD got = ::GetEnvironmentVariableW(L"LOCALAPPDATA", local.data(), units);
  if (got == 0 || got >= units) return "";
  local.resize(got);
  return ToUtf8(std::u16string(local.begin(), local.end())) + "\\kl80x\\production.sqlite";
}

}  // namespace kl80x::production
