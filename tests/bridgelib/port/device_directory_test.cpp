// SPDX-License-Identifier: MIT
// Where the device folder is, from the environment.
#include "kl80x/port/device_directory.h"

#include <gtest/gtest.h>

#include <string>

#include "kl80x/test/scoped_env.h"

namespace kl80x::port {
namespace {

using test::ScopedEnv;

// The first usable setting decides. A non-empty ZEBL_DEVICE_DIR is taken as it stands; next
// XDG_RUNTIME_DIR gets "/zebl" added, but only as an absolute path, so "relative/run" falls
// through to the folder under HOME.
TEST(DeviceDirectory, PlacesFollowTheEnvironment) {
  struct Case {
    const char* device;
    const char* runtime;
    const char* home;
    std::string expected;
  };
  const Case cases[] = {
      {"/x/devices", "/run/user/5", "/home/u", "/x/devices"},
      {"", "/run/user/5", "/home/u", "/run/user/5/zebl"},
      {nullptr, "/run/user/5", "/home/u", "/run/user/5/zebl"},
      {nullptr, "relative/run", "/home/u", "/home/u/.cache/kl80x/run/zebl"},
      {nullptr, "", "/home/u", "/home/u/.cache/kl80x/run/zebl"},
      {nullptr, nullptr, "/home/u", "/home/u/.cache/kl80x/run/zebl"},
  };
  for (const Case& c : cases) {
    // All three variables are set for every case, so the settings of the machine running the test
    // cannot decide the result.
    ScopedEnv device("ZEBL_DEVICE_DIR", c.device), runtime("XDG_RUNTIME_DIR", c.runtime),
        home("HOME", c.home);
    EXPECT_EQ(DeviceDirectory(), c.expected)
        << (c.device ? c.device : "-") << " " << (c.runtime ? c.runtime : "-");
  }
  // Without $HOME the user database gives the home folder; never a shared folder such as /tmp.
  ScopedEnv device("ZEBL_DEVICE_DIR", nullptr), runtime("XDG_RUNTIME_DIR", nullptr),
      home("HOME", nullptr);
  const std::string fromDatabase = DeviceDirectory();
  // An empty answer is accepted, as the lookup may find no home folder.
  if (!fromDatabase.empty()) {
    // The suffix is 22 characters long, so it must stand at the very end.
    EXPECT_EQ(fromDatabase.rfind("/.cache/kl80x/run/zebl"), fromDatabase.size() - 22)
        << fromDatabase;
    EXPECT_EQ(fromDatabase.find("/tmp"), std::string::npos) << fromDatabase;
  }
}

}  // namespace
}  // namespace kl80x::port
