// SPDX-License-Identifier: MIT
#include <cstdlib>
#include <string>

#include "kl80x/production/audit_store.h"

namespace kl80x::production {

std::string DefaultDatabasePath() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data && data[0] == '/') return std::string(data) + "/kl80x/production.sqlite";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.local/share/kl80x/production.sqlite";
  return "";
}

}  // namespace kl80x::production
