// SPDX-License-Identifier: MIT
#include <stdlib.h>

#include "kl80x/test/scoped_env.h"

namespace kl80x::test {

// Sets an environment variable, replacing any old value, or removes it when the value is null.
void SetEnvironmentVariable(const char* name, const char* value) {
  value ? ::setenv(name, value, 1) : ::unsetenv(name);
}

}  // namespace kl80x::test
