// SPDX-License-Identifier: MIT
// The private-folder rule on Windows: a real directory (no junction or symbolic link) whose owner
// is this user. Folders under the user's profile (%LOCALAPPDATA%) take the profile's rights,
// which admit this user, the system and administrators only; the folders made here inherit them.
#include <windows.h>
// aclapi.h needs windows.h first.
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <string>

#include "kl80x/log/format.h"
#include "kl80x/port/private_directory.h"

namespace kl80x::port {
namespace {

std::wstring Wide(const std::string& utf8) {
  const std::u16string u = ToUtf16(utf8);
  return std::wstring(u.begin(), u.end());
}

// This process's user, as a SID in a buffer of its own.
std::unique_ptr<BYTE[]> CurrentUser() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::unique_ptr<BYTE[]> buffer(size != 0 ? new BYTE[size] : nullptr);
  const bool ok =
      buffer && ::GetTokenInformation(token, TokenUser, buffer.get(), size, &size) != FALSE;
  ::CloseHandle(token);
  return ok ? std::move(buffer) : nullptr;
}

bool OwnedByCurrentUser(const std::wstring& path) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                              nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
    return false;
  const std::unique_ptr<BYTE[]> user = CurrentUser();
  const bool same =
      user && ::EqualSid(owner, reinterpret_cast<TOKEN_USER*>(user.get())->User.Sid) != FALSE;
  ::LocalFree(descriptor);
  return same;
}

}  // namespace

std::string PrivateDirectoryProblem(const std::string& path) {
  const std::wstring wide = Wide(path);
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return "it is missing";
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return "it is not a directory";
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return "it is a link or junction, not a directory";
  if (!OwnedByCurrentUser(wide)) return "it does not belong to this user";
  return "";
}

std::string MakePrivateDirectory(const std::string& path) {
  // Each missing folder from the top down; both separators name a folder.
  for (std::size_t at = path.find_first_of("/\\", 3); at != std::string::npos;
       at = path.find_first_of("/\\", at + 1)) {
    ::CreateDirectoryW(Wide(path.substr(0, at)).c_str(), nullptr);
  }
  if (!::CreateDirectoryW(Wide(path).c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
    return Format("it cannot be created (Windows error %u)",
                  static_cast<unsigned>(::GetLastError()));
  return PrivateDirectoryProblem(path);
}

}  // namespace kl80x::port
