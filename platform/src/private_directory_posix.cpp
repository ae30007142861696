// SPDX-License-Identifier: MIT
// The private-folder rule on POSIX systems: owner and mode bits from lstat.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kl80x/platform/private_directory.h"
#include "private_directory_posix.h"

namespace kl80x::platform {
namespace {

// Tests whether a folder is private, and creates one along with its missing parents. Problems come
// back as text; an empty string means the folder passes. MakePrivateDirectory ends in
// PrivateDirectoryProblem, which takes the status and leaves the verdict to PrivateStatProblem, so
// a folder just made and one found there meet the same rule.
std::string OctalMode(mode_t mode) {
  const unsigned bits = static_cast<unsigned>(mode) & 07777u;
  std::string out = "0";
  // Starts at a fourth digit only when a setuid, setgid or sticky bit is set: 0755 stays 0755,
  // 01777 gives 01777.
  for (int shift = bits > 0777 ? 9 : 6; shift >= 0; shift -= 3) {
    out += static_cast<char>('0' + ((bits >> shift) & 7u));
  }
  return out;
}

}  // namespace

std::string PrivateStatProblem(const std::string& path, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return path + " is a symbolic link, not a directory";
  if (!S_ISDIR(st.st_mode)) return path + " is not a directory";
  if (st.st_uid != ::geteuid()) {
    return path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  }
  if ((st.st_mode & 077) != 0) {
    return path + " is open to group or others (mode " + OctalMode(st.st_mode) +
           "); it must be 0700";
  }
  return {};
}

std::string PrivateDirectoryProblem(const std::string& path) {
  if (path.empty()) return "no directory is named";
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return path + " is missing";
    return "cannot inspect " + path + ": " + std::strerror(errno);
  }
  return PrivateStatProblem(path, st);
}

std::string MakePrivateDirectory(const std::string& path) {
  if (path.empty()) return "no directory is named";
  bool createdLast = false;
  // Each pass that reaches a slash or the end creates the prefix before it: /a/b/ makes /a, then
  // /a/b.
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    if (path[i - 1] == '/') continue;  // a doubled or trailing slash
    const std::string part = path.substr(0, i);
    if (::mkdir(part.c_str(), 0700) == 0) {
      createdLast = true;
    } else if (errno == EEXIST) {
      // A folder that was already there keeps its mode; if that is too open, the final check
      // reports it.
      createdLast = false;
    } else {
      return "cannot create " + part + ": " + std::strerror(errno);
    }
  }
  // mkdir honours the umask, which can only take bits away; make sure of 0700 anyway.
  if (createdLast && ::chmod(path.c_str(), 0700) != 0) {
    return "cannot set the mode of " + path + ": " + std::strerror(errno);
  }
  return PrivateDirectoryProblem(path);
}

}  // namespace kl80x::platform
