// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include "kl80x/production/audit_store.h"
#include "kl80x/test/scoped_env.h"

namespace kl80x::production {
namespace {

// Checks that on Windows the default database goes under LOCALAPPDATA, and that HOME is no
// fallback for it.
TEST(DefaultDatabasePath, LocalApplicationDataUnlessTheDataFolderIsNamed) {
  const test::ScopedEnv noData("XDG_DATA_HOME", nullptr);
  const test::ScopedEnv home("HOME", "/home/me");  // a Unix home means nothing here
  {
    const test::ScopedEnv local("LOCALAPPDATA", "C:\\Users\\me\\AppData\\Local");
    EXPECT_EQ(DefaultDatabasePath(), "C:\\Users\\me\\AppData\\Local/kl80x/production.sqlite");
  }
  // HOME is still set here, so an empty result shows that it was not used.
  const test::ScopedEnv none("LOCALAPPDATA", nullptr);
  EXPECT_EQ(DefaultDatabasePath(), "");
}

}  // namespace
}  // namespace kl80x::production
