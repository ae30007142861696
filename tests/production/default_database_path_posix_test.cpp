// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include "kl80x/production/audit_store.h"
#include "kl80x/test/scoped_env.h"

namespace kl80x::production {
namespace {

// Checks that the default database goes under an absolute XDG_DATA_HOME, and otherwise under
// .local/share in HOME.
TEST(DefaultDatabasePath, DataHomeThenHome) {
  const test::ScopedEnv home("HOME", "/home/me");
  {
    const test::ScopedEnv data("XDG_DATA_HOME", "/data/me");
    EXPECT_EQ(DefaultDatabasePath(), "/data/me/kl80x/production.sqlite");
  }
  // A null value and a relative path must both be passed over in favour of HOME.
  for (const char* data : {static_cast<const char*>(nullptr), "relative/data"}) {
    const test::ScopedEnv unusable("XDG_DATA_HOME", data);
    EXPECT_EQ(DefaultDatabasePath(), "/home/me/.local/share/kl80x/production.sqlite");
  }
}

}  // namespace
}  // namespace kl80x::production
