// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include "kl80x/production/audit_store.h"
#include "kl80x/test/scoped_env.h"

namespace kl80x::production {
namespace {

TEST(DefaultDatabasePath, DataHomeThenHome) {
  {
    const test::ScopedEnv data("XDG_DATA_HOME", "/data/me");
    EXPECT_EQ(DefaultDatabasePath(), "/data/me/kl80x/production.sqlite");
  }
  const test::ScopedEnv noData("XDG_DATA_HOME", nullptr);
  const test::ScopedEnv home("HOME", "/home/me");
  EXPECT_EQ(DefaultDatabasePath(), "/home/me/.local/share/kl80x/production.sqlite");
}

}  // namespace
}  // namespace kl80x::production
