// SPDX-License-Identifier: MIT
#include "kl80x/test/temp_dir.h"

#include <fstream>
#include <iterator>
#include <system_error>

namespace kl80x::test {

// Removes a test's directory tree at the end of its owner's life, ignoring errors, and reads and
// writes whole files in binary mode, so that line ends stay untouched.
TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace kl80x::test
