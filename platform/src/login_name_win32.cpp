// SPDX-License-Identifier: MIT
#include <windows.h>

#include "kl80x/platform/login_name.h"
#include "wide_win32.h"

namespace kl80x::platform {

std::string LoginName() {
  // 256 characters is the longest account name (UNLEN), one more for the terminator.
  std::wstring name(257, L'\0');
  DWORD size = static_cast<DWORD>(name.size());
  if (::GetUserNameW(name.data(), &size) == 0 || size == 0) return {};
  name.resize(size - 1);  // the count includes the terminator
  return detail::Utf8(name);
}

}  // namespace kl80x::platform
