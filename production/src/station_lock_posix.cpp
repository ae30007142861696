// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "station_lock.h"

namespace kl80x::production::detail {
namespace {

// 64-bit FNV-1a: station names are chosen by the line, not by an adversary, and a collision
// could only refuse a start, never let two stations share a name.
std::uint64_t Fnv1a(std::uint64_t hash, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    hash ^= bytes[i];
    hash *= 0x100000001B3ull;
  }
  return hash;
}

void PutLittleEndian(unsigned char* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

}  // namespace

std::string StationLockPath(const std::string& realPath, std::uint64_t device, std::uint64_t inode,
                            const std::string& station) {
  unsigned char id[16];
  PutLittleEndian(id, device);
  PutLittleEndian(id + 8, inode);
  std::uint64_t hash = Fnv1a(0xCBF29CE484222325ull, id, sizeof id);
  hash = Fnv1a(hash, station.data(), station.size());
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
  return realPath + "-station-" + digits + ".lock";
}

StationLock::~StationLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool StationLock::Acquire(const std::string& databasePath, const std::string& station,
                          std::string& error) {
  const std::unique_ptr<char, FreeDeleter> real(::realpath(databasePath.c_str(), nullptr));
  struct stat st {};
  if (!real || ::stat(real.get(), &st) != 0) {
    error = "cannot find the database file " + databasePath + ": " + std::strerror(errno);
    return false;
  }
  const std::string path = StationLockPath(real.get(), st.st_dev, st.st_ino, station);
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
