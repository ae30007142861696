// SPDX-License-Identifier: MIT
#include "kl80x/platform/host_name.h"
#include "kl80x/production/station.h"

namespace kl80x::production {

std::string DefaultStationName() {
  std::string name = platform::HostName();
  return name.empty() ? "station" : name;
}

}  // namespace kl80x::production
