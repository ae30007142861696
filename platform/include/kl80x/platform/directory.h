// SPDX-License-Identifier: MIT
// A folder opened once and used through its descriptor from then on: renaming or replacing its
// path afterwards (by someone who can write the folder above) reaches nothing of ours.
#pragma once

#include <string>

#include "kl80x/platform/unique_fd.h"

namespace kl80x::platform {

class Directory {
 public:
  // Whether a symbolic link at the last part of the path is followed or refused.
  enum class Links { Refuse, Follow };

  Directory() = default;

  // Opens the folder at `path`. Empty on success, else what failed.
  std::string Open(const std::string& path, Links links = Links::Refuse);
  // Makes `path` a private folder (MakePrivateDirectory), opens it, and checks the opened folder
  // itself once more (owner and mode, through the descriptor), so that a folder swapped in
  // between is refused. `created` (optional) tells whether this call made the folder.
  std::string OpenPrivate(const std::string& path, bool* created = nullptr);

  bool IsOpen() const;
  // The path it was opened at, for messages.
  const std::string& Path() const { return path_; }
  // `name` inside it, as a path, for messages.
  std::string PathOf(const std::string& name) const;
  // The folder's descriptor for the *at calls (POSIX); -1 on Windows, where the folder is
  // reached by its path and kept from being removed by its open handle.
  int Fd() const;

 private:
  std::string path_;
  UniqueFd fd_;
};

}  // namespace kl80x::platform
