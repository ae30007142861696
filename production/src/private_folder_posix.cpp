// SPDX-License-Identifier: MIT
// The private-folder rule on POSIX systems: owner and mode bits from lstat.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "stores.h"

namespace kl80x::production::detail {

std::string PrivateFolderProblem(const std::string& path) {
  if (path.empty()) return "no folder is named";
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return path + " is missing";
    return "cannot inspect " + path + ": " + std::strerror(errno);
  }
  if (S_ISLNK(st.st_mode)) return path + " is a symbolic link, not a folder";
  if (!S_ISDIR(st.st_mode)) return path + " is not a folder";
  if (st.st_uid != ::geteuid())
    return path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return path + " is open to group or others (mode " + mode + "); it must be 0700";
  }
  return {};
}

std::string MakePrivateFolder(const std::string& path) {
  if (path.empty()) return "no folder is named";
  bool createdLast = false;
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    if (path[i - 1] == '/') continue;  // a doubled or trailing slash
    const std::string part = path.substr(0, i);
    if (::mkdir(part.c_str(), 0700) == 0) {
      createdLast = true;
    } else if (errno == EEXIST) {
      createdLast = false;
    } else {
      return "cannot create " + part + ": " + std::strerror(errno);
    }
  }
  // mkdir honours the umask, which can only take bits away; make sure of 0700 anyway.
  if (createdLast && ::chmod(path.c_str(), 0700) != 0)
    return "cannot set the mode of " + path + ": " + std::strerror(errno);
  return PrivateFolderProblem(path);
}

}  // namespace kl80x::production::detail
