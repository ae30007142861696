// SPDX-License-Identifier: MIT
#include <string>

#include "kl80x/app/win32/single_instance_win32.h"

namespace kl80x::win32 {

// Uses the existence of a named Windows event as a claim shared between processes: Acquire takes
// it, and the destructor closes the handle, which gives it up.
NamedEventGuard::~NamedEventGuard() {
  if (event_ != nullptr) ::CloseHandle(event_);
}

NamedEventGuard::Result NamedEventGuard::Acquire(std::wstring_view name) {
  // A repeated call keeps the first claim and ignores the new name.
  if (event_ != nullptr) return Result::Acquired;
  const std::wstring eventName(name);
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, eventName.c_str());
  if (event == nullptr) return Result::Failed;
  // CreateEventW also succeeds for an existing name, so only the last error, read before any other
  // call, tells the cases apart.
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(event);
    return Result::HeldElsewhere;
  }
  event_ = event;
  return Result::Acquired;
}

}  // namespace kl80x::win32
