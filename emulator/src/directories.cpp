#include "directories.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kl80x/log/format.h"

namespace kl80x::emulator {

PreparedDirectory PreparePrivateDirectory(const std::string& path) {
  PreparedDirectory result;
  if (path.empty()) {
    result.error = "empty path";
    return result;
  }
  if (::mkdir(path.c_str(), 0700) == 0) {
    result.created = true;
    // mkdir honours the umask, which can only take bits away; make sure of 0700 anyway.
    ::chmod(path.c_str(), 0700);
  } else if (errno != EEXIST) {
    result.error = Format("cannot create %s: %s", path, std::string_view(std::strerror(errno)));
    return result;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    result.error = Format("cannot inspect %s: %s", path, std::string_view(std::strerror(errno)));
    return result;
  }
  if (!S_ISDIR(st.st_mode)) {
    result.error = Format("%s is not a directory", path);
  } else if (st.st_uid != ::geteuid()) {
    result.error = Format("%s belongs to another user (uid %u)", path, st.st_uid);
  } else if ((st.st_mode & 077) != 0) {
    const unsigned mode = st.st_mode & 0777;
    result.error = Format("%s is open to group or others (mode 0%u%u%u); it must be 0700", path,
                          mode >> 6, (mode >> 3) & 7u, mode & 7u);
  } else {
    result.ok = true;
  }
  return result;
}

bool MakeDirectories(const std::string& path, std::string& error) {
  if (path.empty()) {
    error = "empty path";
    return false;
  }
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    const std::string part = path.substr(0, i);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      error = Format("cannot create %s: %s", part, std::string_view(std::strerror(errno)));
      return false;
    }
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = Format("%s is not a directory", path);
    return false;
  }
  return true;
}

std::string DefaultStateDirectory() {
  if (const char* s = std::getenv("XDG_STATE_HOME"); s && *s == '/') {
    return std::string(s) + "/kl80x-emulator";
  }
  const char* home = std::getenv("HOME");
  std::string base;
  if (home && *home) {
    base = home;
  } else if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir) {
    base = pw->pw_dir;
  } else {
    base = "/tmp";
  }
  return base + "/.local/state/kl80x-emulator";
}

}  // namespace kl80x::emulator
