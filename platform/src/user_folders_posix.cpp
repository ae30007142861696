// SPDX-License-Identifier: MIT
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "kl80x/platform/user_folders.h"

namespace kl80x::platform {
namespace {

// Finds the user's folders from the environment, falling back on the user database for the home
// and on fixed places inside the home for the rest. A variable that is unset, empty or relative is
// passed over. A failed lookup returns an empty string with the reason in error, and callers of
// HomeDirectory put the variable they wanted in front of that text.
bool Absolute(const char* path) {
  return path != nullptr && path[0] == '/';
}

// $NAME when it is absolute, else `fallback` inside the home.
std::string XdgFolder(const char* name, const char* fallback, std::string& error) {
  if (const char* value = std::getenv(name); Absolute(value)) return value;
  const std::string home = HomeDirectory(error);
  if (home.empty()) {
    error = std::string("no folder for ") + name + ": " + error;
    return {};
  }
  return home + fallback;
}

}  // namespace

std::string HomeDirectory(std::string& error) {
  if (const char* home = std::getenv("HOME"); Absolute(home)) return home;
  const uid_t uid = ::geteuid();
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int result;
  // ERANGE means the entry did not fit, so the buffer doubles until it does or has reached 1 MiB;
  // from 16384 that is at most six doublings.
  while ((result = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (result == 0 && found != nullptr && Absolute(found->pw_dir)) return found->pw_dir;
  error = "no home folder is known: HOME is not an absolute path, and the user database has " +
          std::string(found == nullptr ? "no entry" : "no absolute home") + " for uid " +
          std::to_string(uid) + "; set HOME";
  return {};
}

std::string StateDirectory(std::string& error) {
  return XdgFolder("XDG_STATE_HOME", "/.local/state", error);
}

std::string DataDirectory(std::string& error) {
  return XdgFolder("XDG_DATA_HOME", "/.local/share", error);
}

std::string RuntimeDirectory(std::string& error) {
  if (const char* value = std::getenv("XDG_RUNTIME_DIR"); Absolute(value)) return value;
  return HomeRuntimeDirectory(error);
}

// Does not look at XDG_RUNTIME_DIR, so it gives the folder under the home even where
// RuntimeDirectory returns the variable's value.
std::string HomeRuntimeDirectory(std::string& error) {
  const std::string home = HomeDirectory(error);
  if (home.empty()) {
    error = "no folder for XDG_RUNTIME_DIR: " + error;
    return {};
  }
  return home + "/.cache/kl80x/run";
}

}  // namespace kl80x::platform
