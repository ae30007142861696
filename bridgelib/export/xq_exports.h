// SPDX-License-Identifier: MIT
// Read before every source of the shared library: the library's public header is seen first and
// under default visibility, so every XQ_ entry it declares is exported while the rest of the
// library, built with hidden visibility, stays inside it.
#pragma once

#pragma GCC visibility push(default)
#include "kl80x/bridgelib/xq.h"
#pragma GCC visibility pop
