// SPDX-License-Identifier: MIT
#include <stdlib.h>

#include "kl80x/test/scoped_env.h"

namespace kl80x::test {

// The C runtime's copy of the environment, which getenv reads; an empty value removes the name.
void SetEnvironmentVariable(const char* name, const char* value) {
  ::_putenv_s(name, value ? value : "");
}

}  // namespace kl80x::test
