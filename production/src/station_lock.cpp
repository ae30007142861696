#include "station_lock.h"

#include "kl80x/production/text.h"

namespace kl80x::production::detail {

StationLock::~StationLock() = default;

bool StationLock::Acquire(const std::string& databasePath, const std::string& station,
                          std::string& error) {
  // The name in hex keeps whatever the station is called out of the path's meaning.
  const std::string path =
      databasePath + "-station-" +
      HexText({reinterpret_cast<const unsigned char*>(station.data()), station.size()}) + ".lock";
  platform::LockFile lock;
  std::string why;
  switch (lock.Acquire(path, why)) {
    case platform::LockFile::Result::Acquired:
      lock_ = std::move(lock);
      return true;
    case platform::LockFile::Result::HeldElsewhere:
      error = "station \"" + station + "\" is already running on this database";
      return false;
    case platform::LockFile::Result::Failed:
      break;
  }
  error = "cannot take the station lock: " + why;
  return false;
}

}  // namespace kl80x::production::detail
