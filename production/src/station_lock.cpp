// SPDX-License-Identifier: MIT
#include "station_lock.h"

#include <cstdio>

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

StationLock::~StationLock() = default;

bool StationLock::Acquire(const std::string& databasePath, const std::string& station,
                          std::string& error) {
  std::string realPath;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  if (!DatabaseFileIdentity(databasePath, realPath, device, inode, error)) return false;
  const std::string path = StationLockPath(realPath, device, inode, station);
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
