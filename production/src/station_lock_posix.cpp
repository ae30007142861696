#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kl80x/production/text.h"
#include "station_lock.h"

namespace kl80x::production::detail {

StationLock::~StationLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool StationLock::Acquire(const std::string& databasePath, const std::string& station,
                          std::string& error) {
  // The name in hex keeps whatever the station is called out of the path's meaning.
  const std::string path =
      databasePath + "-station-" +
      HexText({reinterpret_cast<const unsigned char*>(station.data()), station.size()}) + ".lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error = "cannot open the station lock " + path + ": " + std::strerror(errno);
    return false;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    error = e == EWOULDBLOCK ? "station \"" + station + "\" is already running on this database"
                             : "cannot lock " + path + ": " + std::strerror(e);
    return false;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  return true;
}

}  // namespace kl80x::production::detail
