// SPDX-License-Identifier: MIT
// The one home rule: an absolute HOME, else the user database; a relative HOME is ignored.
#include "kl80x/platform/user_folders.h"
#include "kl80x/platform/login_name.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <string>

#include "kl80x/test/scoped_env.h"

namespace kl80x::platform {
namespace {

using test::ScopedEnv;

// This user's home in the user database, or empty.
std::string DatabaseHome() {
  const passwd* pw = ::getpwuid(::geteuid());
  return pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/' ? pw->pw_dir : "";
}

TEST(UserFolders, VariablesThenHome) {
  using Folder = std::string (*)(std::string&);
  struct Case {
    Folder folder;
    const char* variable;
    const char* value;
    std::string expected;
  };
  const Case cases[] = {
      {StateDirectory, "XDG_STATE_HOME", "/s/state", "/s/state"},
      {StateDirectory, "XDG_STATE_HOME", "rel/state", "/home/u/.local/state"},
      {StateDirectory, "XDG_STATE_HOME", "", "/home/u/.local/state"},
      {StateDirectory, "XDG_STATE_HOME", nullptr, "/home/u/.local/state"},
      {DataDirectory, "XDG_DATA_HOME", "/d/data", "/d/data"},
      {DataDirectory, "XDG_DATA_HOME", "rel/data", "/home/u/.local/share"},
      {DataDirectory, "XDG_DATA_HOME", nullptr, "/home/u/.local/share"},
      {RuntimeDirectory, "XDG_RUNTIME_DIR", "/run/user/5", "/run/user/5"},
      {RuntimeDirectory, "XDG_RUNTIME_DIR", "rel/run", "/home/u/.cache/kl80x/run"},
      {RuntimeDirectory, "XDG_RUNTIME_DIR", nullptr, "/home/u/.cache/kl80x/run"},
      {HomeDirectory, "HOME", "/home/u", "/home/u"},
  };
  for (const Case& c : cases) {
    const ScopedEnv home("HOME", "/home/u"), variable(c.variable, c.value);
    std::string error;
    EXPECT_EQ(c.folder(error), c.expected) << c.variable << "=" << (c.value ? c.value : "(unset)");
    EXPECT_EQ(error, "");
  }
}

TEST(UserFolders, RelativeOrMissingHomeFallsToTheUserDatabase) {
  const std::string database = DatabaseHome();
  if (database.empty()) GTEST_SKIP() << "this user has no entry with a home in the user database";
  for (const char* home : {"relative/home", "", static_cast<const char*>(nullptr)}) {
    const ScopedEnv h("HOME", home), state("XDG_STATE_HOME", nullptr);
    std::string error;
    EXPECT_EQ(HomeDirectory(error), database) << (home ? home : "(unset)");
    EXPECT_EQ(StateDirectory(error), database + "/.local/state") << (home ? home : "(unset)");
  }
}

TEST(LoginName, IsTheEffectiveUsersNameWhateverTheEnvironmentSays) {
  const passwd* pw = ::getpwuid(::geteuid());
  ASSERT_NE(pw, nullptr);
  ScopedEnv user("USER", "someone-else");
  ScopedEnv logname("LOGNAME", "someone-else");
  EXPECT_EQ(LoginName(), pw->pw_name);
}

}  // namespace
}  // namespace kl80x::platform
