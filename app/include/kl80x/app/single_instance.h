// SPDX-License-Identifier: MIT
// The guard that keeps a second copy of the program from starting: an exclusively locked file
// in the user's own runtime directory. The kernel drops the lock with the process, so a crashed
// instance never blocks the next start, and no other user can reach the file to hold it.
#pragma once

#include <string>
#include <string_view>

#include "kl80x/platform/lock_file.h"

namespace kl80x {

inline constexpr std::string_view kInstanceGuardName = "KL800ChipConfigurationProg";

class SingleInstanceGuard {
 public:
  enum class Result { Acquired, HeldElsewhere, Failed };

  SingleInstanceGuard() = default;
  ~SingleInstanceGuard();
  SingleInstanceGuard(const SingleInstanceGuard&) = delete;
  SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

  // Takes the guard `name` for this process. HeldElsewhere when another holder has it; Failed
  // when no private directory or lock file can be had: Problem() then says why.
  Result Acquire(std::string_view name);
  const std::string& Problem() const { return problem_; }
  bool Held() const { return lock_.Held(); }
  // Lets the guard go before the process ends.
  void Release() { lock_.Release(); }

 private:
  platform::LockFile lock_;
  std::string problem_;
};

// The folder that holds the guards: the user's runtime folder ($XDG_RUNTIME_DIR) when it is the
// user's own and closed to others, else the one inside the user's home; created with mode 0700
// when missing. Empty when neither can be had (missing and cannot be made, someone else's, or
// open to others); `problem`, when given, then says why.
std::string InstanceGuardDirectory(std::string* problem = nullptr);

}  // namespace kl80x
