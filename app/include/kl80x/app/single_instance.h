// The guard that keeps a second copy of the program from starting: a name in the abstract Unix
// socket namespace, held by a bound socket. The kernel drops the name with the process, so a
// crashed instance never blocks the next start.
#pragma once

#include <string>
#include <string_view>

namespace kl80x {

inline constexpr std::string_view kInstanceGuardName = "KL800ChipConfigurationProg";

class SingleInstanceGuard {
 public:
  enum class Result { Acquired, HeldElsewhere, Failed };

  SingleInstanceGuard() = default;
  ~SingleInstanceGuard();
  SingleInstanceGuard(const SingleInstanceGuard&) = delete;
  SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

  // Takes `name` for this process. HeldElsewhere when another process holds it.
  Result Acquire(std::string_view name);
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The guard's name for the calling user: abstract socket names carry no permissions, so each
// user gets a name of their own and one user's instance never stops another's.
std::string InstanceGuardNameForUser();

}  // namespace kl80x
