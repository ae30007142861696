// SPDX-License-Identifier: MIT
#include <stdlib.h>

#include <cerrno>
#include <system_error>

#include "kl80x/test/temp_dir.h"

namespace kl80x::test {

// Always under /tmp, not $TMPDIR: emulator sockets are made inside, and their paths must fit a
// socket address. mkdtemp creates the directory with mode 0700.
TempDir::TempDir() {
  std::string pattern = "/tmp/kl80x-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  path_ = pattern;
}

}  // namespace kl80x::test
