// SPDX-License-Identifier: MIT
// The private-folder rule on Windows: a folder, not a link or junction. Who may enter it is its
// access list, which a folder in the user's profile inherits from the profile.
#include "kl80x/platform/private_directory.h"
#include "wide_win32.h"

namespace kl80x::platform {

std::string PrivateDirectoryProblem(const std::string& path) {
  if (path.empty()) return "no directory is named";
  const DWORD attributes = ::GetFileAttributesW(detail::Wide(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD e = ::GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return path + " is missing";
    return detail::SystemErrorText("cannot inspect " + path, e);
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return path + " is a symbolic link, not a directory";
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return path + " is not a directory";
  return {};
}

std::string MakePrivateDirectory(const std::string& path) {
  if (path.empty()) return "no directory is named";
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/' && path[i] != '\\') continue;
    const char before = path[i - 1];
    if (before == '/' || before == '\\' || before == ':') continue;  // a root or doubled slash
    const std::string part = path.substr(0, i);
    if (::CreateDirectoryW(detail::Wide(part).c_str(), nullptr) == 0) {
      const DWORD e = ::GetLastError();
      if (e != ERROR_ALREADY_EXISTS && e != ERROR_ACCESS_DENIED)
        return detail::SystemErrorText("cannot create " + part, e);
    }
  }
  return PrivateDirectoryProblem(path);
}

}  // namespace kl80x::platform
