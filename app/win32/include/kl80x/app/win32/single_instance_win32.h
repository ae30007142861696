// SPDX-License-Identifier: MIT
// The guard that keeps a second copy of the program from starting: a named event that exists as
// long as a process holds it open. The system closes it with the process, so a crashed instance
// never blocks the next start.
#pragma once

#include <windows.h>

#include <string_view>

namespace kl80x::win32 {

inline constexpr std::wstring_view kInstanceEventName = L"KL800ChipConfigurationProg";

class NamedEventGuard {
 public:
  enum class Result { Acquired, HeldElsewhere, Failed };

  NamedEventGuard() = default;
  ~NamedEventGuard();
  NamedEventGuard(const NamedEventGuard&) = delete;
  NamedEventGuard& operator=(const NamedEventGuard&) = delete;

  // Creates the manual-reset, unsignalled event `name`. HeldElsewhere when it already existed
  // (the handle is closed again at once), Failed when it cannot be created.
  Result Acquire(std::wstring_view name = kInstanceEventName);
  bool Held() const { return event_ != nullptr; }

 private:
  HANDLE event_ = nullptr;
};

}  // namespace kl80x::win32
