// SPDX-License-Identifier: MIT
#include <random>
#include <system_error>

#include "kl80x/test/temp_dir.h"

namespace kl80x::test {

// The user's own temporary folder is private to the user; a random name that did not exist
// before is ours alone.
TempDir::TempDir() {
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  std::random_device seed;
  std::mt19937_64 random(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path candidate =
        base / ("kl80x-test-" + std::to_string(random() % 1000000000000ull));
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate.string();
      return;
    }
  }
  throw std::system_error(std::make_error_code(std::errc::file_exists),
                          "no fresh temporary directory in " + base.string());
}

}  // namespace kl80x::test
