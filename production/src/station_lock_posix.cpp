// SPDX-License-Identifier: MIT
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "station_lock.h"

namespace kl80x::production::detail {
namespace {

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

}  // namespace

bool DatabaseFileIdentity(const std::string& databasePath, std::string& realPath,
                          std::uint64_t& device, std::uint64_t& inode, std::string& error) {
  const std::unique_ptr<char, FreeDeleter> real(::realpath(databasePath.c_str(), nullptr));
  struct stat st {};
  if (!real || ::stat(real.get(), &st) != 0) {
    error = "cannot find the database file " + databasePath + ": " + std::strerror(errno);
    return false;
  }
  realPath = real.get();
  device = static_cast<std::uint64_t>(st.st_dev);
  inode = static_cast<std::uint64_t>(st.st_ino);
  return true;
}

}  // namespace kl80x::production::detail
