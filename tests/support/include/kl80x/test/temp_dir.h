// SPDX-License-Identifier: MIT
// A private temporary directory for one test, and whole-file reads and writes.
#pragma once

#include <filesystem>
#include <string>

namespace kl80x::test {

// A fresh directory that only this user can enter, removed with everything in it when the object
// goes. Throws std::system_error when none can be made, so that a test never runs in a shared
// place by accident.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// The whole file, or an empty text when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);
// Replaces the file's content with `text`.
void WriteFile(const std::filesystem::path& path, const std::string& text);

}  // namespace kl80x::test
