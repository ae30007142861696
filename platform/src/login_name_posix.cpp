// SPDX-License-Identifier: MIT
#include <pwd.h>
#include <unistd.h>
#include <cerrno>

#include <vector>

#include "kl80x/platform/login_name.h"

namespace kl80x::platform {

std::string LoginName() {
  // The user database, not $USER or getlogin(): those say who logged in on the terminal, which
  // under su or sudo is not who runs the program.
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_name == nullptr) return {};
    return found->pw_name;
  }
}

}  // namespace kl80x::platform
