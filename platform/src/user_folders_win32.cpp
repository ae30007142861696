// SPDX-License-Identifier: MIT
// The user's folders on Windows: the profile and the per-user, per-machine application data
// folder, which stands for the state, data and runtime folders. An XDG variable set to an
// absolute path is honoured as on POSIX, so that tests and users can move them.
#include <cstdlib>

#include "kl80x/platform/user_folders.h"
#include "wide_win32.h"

namespace kl80x::platform {
namespace {

std::string AbsoluteVariable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !detail::IsAbsolutePath(value)) return {};
  return value;
}

std::string LocalAppData(const char* xdgName, const char* inside, std::string& error) {
  if (std::string xdg = AbsoluteVariable(xdgName); !xdg.empty()) return xdg;
  if (std::string local = AbsoluteVariable("LOCALAPPDATA"); !local.empty()) return local + inside;
  error = std::string("no folder for ") + xdgName + ": LOCALAPPDATA is not set to an absolute path";
  return {};
}

}  // namespace

std::string HomeDirectory(std::string& error) {
  if (std::string home = AbsoluteVariable("HOME"); !home.empty()) return home;
  if (std::string profile = AbsoluteVariable("USERPROFILE"); !profile.empty()) return profile;
  error = "no home folder is known: neither HOME nor USERPROFILE is an absolute path";
  return {};
}

std::string StateDirectory(std::string& error) {
  return LocalAppData("XDG_STATE_HOME", "", error);
}

std::string DataDirectory(std::string& error) {
  return LocalAppData("XDG_DATA_HOME", "", error);
}

std::string RuntimeDirectory(std::string& error) {
  return LocalAppData("XDG_RUNTIME_DIR", "\\kl80x\\run", error);
}

std::string HomeRuntimeDirectory(std::string& error) {
  return RuntimeDirectory(error);
}

}  // namespace kl80x::platform
