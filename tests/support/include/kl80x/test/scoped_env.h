// SPDX-License-Identifier: MIT
// Sets or clears one environment variable for a scope, and puts back what was there before.
#pragma once

#include <optional>
#include <string>

namespace kl80x::test {

class ScopedEnv {
 public:
  // `value` nullptr: the variable is removed for the scope.
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Sets (`value` not nullptr) or removes the variable `name`.
void SetEnvironmentVariable(const char* name, const char* value);

}  // namespace kl80x::test
