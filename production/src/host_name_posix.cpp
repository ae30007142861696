/*
 * Names a station after its host, falling back to "station" when the host name is unavailable or
 * empty.
 */
#include <unistd.h>

#include "kl80x/production/station.h"

namespace kl80x::production {

std::string DefaultStationName() {
  char name[256] = {};
  // The call may fill all but the last byte, which stays zero, so even a cut name ends in NUL.
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "station";
  return name;
}

}  // namespace kl80x::production
