// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <windows.h>

#include "kl80x/production/audit_store.h"
#include "kl80x/test/scoped_env.h"

namespace kl80x::production {
namespace {

TEST(DefaultDatabasePath, LocalApplicationDataWhateverTheUnixVariablesSay) {
  const test::ScopedEnv data("XDG_DATA_HOME", "/data/me");
  const test::ScopedEnv home("HOME", "/home/me");
  {
    // Set as the system holds it, in UTF-16; the ScopedEnv puts back what was there.
    const test::ScopedEnv local("LOCALAPPDATA", "");
    ::SetEnvironmentVariableW(L"LOCALAPPDATA", L"C:\\Users\\J\u00FCrgen\\AppData\\Local");
    EXPECT_EQ(DefaultDatabasePath(),
              "C:\\Users\\J\xC3\xBCrgen\\AppData\\Local\\kl80x\\production.sqlite");
  }
  const test::ScopedEnv none("LOCALAPPDATA", nullptr);
  EXPECT_EQ(DefaultDatabasePath(), "");
}

}  // namespace
}  // namespace kl80x::production
