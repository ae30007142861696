// SPDX-License-Identifier: MIT
#include "file_handle_win32.h"

#include <algorithm>

namespace kl80x::platform::detail {

// Writes a buffer in chunks of at most 1 GiB (1u << 30), moving on by the count actually written;
// a write of zero bytes fails, so the loop cannot spin.
bool WriteAll(HANDLE h, std::string_view content) {
  std::size_t done = 0;
  while (done < content.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size() - done, 1u << 30));
    DWORD written = 0;
    if (::WriteFile(h, content.data() + done, chunk, &written, nullptr) == 0 || written == 0)
      return false;
    done += written;
  }
  return true;
}

}  // namespace kl80x::platform::detail
