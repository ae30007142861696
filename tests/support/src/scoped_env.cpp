// SPDX-License-Identifier: MIT
#include <cstdlib>

#include "kl80x/test/scoped_env.h"

namespace kl80x::test {

// Overrides one environment variable for a scope: the constructor saves the old value, and the
// destructor restores it or removes the variable if there was none.
ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  SetEnvironmentVariable(name, value);
}

ScopedEnv::~ScopedEnv() {
  SetEnvironmentVariable(name_.c_str(), old_ ? old_->c_str() : nullptr);
}

}  // namespace kl80x::test
