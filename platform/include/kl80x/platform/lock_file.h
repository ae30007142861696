// SPDX-License-Identifier: MIT
// An exclusively locked file: a claim that the kernel drops with the process however it ends,
// so that a crashed holder never blocks the next one.
#pragma once

#include <string>

#include "kl80x/platform/unique_fd.h"

namespace kl80x::platform {

class LockFile {
 public:
  enum class Result { Acquired, HeldElsewhere, Failed };

  LockFile() = default;

  // Opens or creates (this user only) the regular file at `path`, never through a symbolic link
  // and never waiting on a FIFO, and locks it exclusively without waiting. HeldElsewhere when
  // another holder has it; Failed, with `error` saying why, when the file cannot be had. Holding
  // already: Acquired at once.
  Result Acquire(const std::string& path, std::string& error);
  bool Held() const { return fd_.valid(); }
  // Gives the claim up (the file stays).
  void Release() { fd_.reset(); }

 private:
  UniqueFd fd_;
};

}  // namespace kl80x::platform
