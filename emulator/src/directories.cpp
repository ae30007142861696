#include "directories.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "kl80x/port/private_directory.h"

namespace kl80x::emulator {

PreparedDirectory PreparePrivateDirectory(const std::string& path) {
  PreparedDirectory result;
  struct stat st {};
  const bool missing = !path.empty() && ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
  result.error = port::MakePrivateDirectory(path);
  result.ok = result.error.empty();
  result.created = missing && result.ok;
  return result;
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
