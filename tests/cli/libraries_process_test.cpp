// SPDX-License-Identifier: MIT
// Which libraries a kl80x-cli process loads: the PostgreSQL store and libpq only for a
// PostgreSQL URL, and what it says when that store is missing, foreign or broken. The dynamic
// loader's own trace (LD_DEBUG=libs) names every library the process maps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kl80x/test/child_process.h"
#include "kl80x/test/emulator_process.h"
#include "kl80x/test/temp_dir.h"

namespace kl80x::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Nothing listens on port 1, so a connection is refused at once.
constexpr const char* kUrl = "postgresql://station:s3cret@127.0.0.1:1/trail";

class CliLibrariesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(emulator_.Start({"--bridges", "1"})); }

  CommandResult Run(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    std::vector<std::string> argv{KL80X_CLI_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    env.insert(env.end(), {"ZEBL_DEVICE_DIR=" + emulator_.DeviceDir(), "HOME=" + root_.Path(),
                           "XDG_STATE_HOME=" + root_.Path(), "XDG_RUNTIME_DIR=" + root_.Path()});
    return RunProgram(argv, {env, root_.Path(), ""});
  }
  CommandResult Traced(const std::vector<std::string>& args) {
    return Run(args, {"LD_DEBUG=libs"});
  }
  // The two subcommands that open the store: audit at once, program after its template.
  std::vector<std::vector<std::string>> StoreCommands() {
    WriteFile(root_.Path() + "/t.json", R"({"format": "kl80x-configuration", "version": 1})"
                                        "\n");
    return {{"audit", "--db", kUrl},
            {"program", "--db", kUrl, "--template", root_.Path() + "/t.json", "--serial-pattern",
             "SN{SEQ:4}"}};
  }

  TempDir root_;
  EmulatorProcess emulator_{root_.Path()};
};

TEST_F(CliLibrariesTest, VersionListAndReadNeverLoadLibpqOrTheQrEncoder) {
  const std::vector<std::string> commands[] = {
      {"--version"}, {"list"}, {"read", "--format", "hex"}};
  for (const auto& args : commands) {
    const CommandResult r = Traced(args);
    EXPECT_EQ(r.exitCode, 0) << args[0] << ": " << r.err;
    // The trace is there (the C library is in every process), and names no libpq.
    EXPECT_THAT(r.err, HasSubstr("libc.so")) << args[0];
    EXPECT_THAT(r.err, Not(HasSubstr("libpq"))) << args[0];
    EXPECT_THAT(r.err, Not(HasSubstr("kl80x-postgresql"))) << args[0];
    EXPECT_THAT(r.err, Not(HasSubstr("libqrencode"))) << args[0];
  }
}

TEST_F(CliLibrariesTest, LabelLoadsTheQrEncoder) {
  // Loaded before the trail is read: here the trail's file is not there.
  const CommandResult r =
      Traced({"label", "--db", root_.Path() + "/none.sqlite", "--serial", "KL1", "-o", "-"});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("libqrencode.so"));
  EXPECT_THAT(r.err, HasSubstr("kl80x-cli: label: "));
}

TEST_F(CliLibrariesTest, APostgresqlUrlLoadsTheStoreAndLibpq) {
  for (const auto& args : StoreCommands()) {
    const CommandResult r = Traced(args);
    EXPECT_EQ(r.exitCode, 1) << args[0] << ": " << r.err;
    EXPECT_THAT(r.err, HasSubstr("kl80x-postgresql.so")) << args[0];
    EXPECT_THAT(r.err, HasSubstr("libpq.so")) << args[0];
    EXPECT_THAT(r.err, HasSubstr("cannot connect to postgresql://station:***@127.0.0.1:1/trail"))
        << args[0];
    EXPECT_THAT(r.err, Not(HasSubstr("s3cret"))) << args[0];
  }
}

TEST_F(CliLibrariesTest, AMissingForeignOrBrokenStoreIsNamedAndRefused) {
  const std::string missing = root_.Path() + "/none/kl80x-postgresql.so";
  const std::string broken = root_.Path() + "/broken.so";
  WriteFile(broken, "not a shared object\n");
  const struct {
    std::string module;
    std::string says;
  } cases[] = {
      {missing,
       "postgresql://station:***@127.0.0.1:1/trail: the PostgreSQL store is "
       "not installed (there is no " +
           missing + ", which KL80X_POSTGRESQL_MODULE names)"},
      {KL80X_FOREIGN_MODULE_PATH, "is of kl80x 0.9.0 (interface 1000), and this program is kl80x "},
      {broken, "the PostgreSQL store " + broken + " cannot be loaded: "},
      // Never looked up through a search path, even where the working folder holds that name.
      {"kl80x-postgresql.so", "\"kl80x-postgresql.so\" is not an absolute path"},
  };
  WriteFile(root_.Path() + "/kl80x-postgresql.so", ReadFile(KL80X_FOREIGN_MODULE_PATH));
  for (const auto& c : cases) {
    for (const auto& args : StoreCommands()) {
      const CommandResult r = Run(args, {"KL80X_POSTGRESQL_MODULE=" + c.module});
      EXPECT_EQ(r.exitCode, 1) << args[0] << ", " << c.module << ": " << r.err;
      EXPECT_THAT(r.err, StartsWith("kl80x-cli: ")) << r.err;
      EXPECT_THAT(r.err, HasSubstr(c.says)) << r.err;
      EXPECT_THAT(r.err, Not(HasSubstr("s3cret")));
    }
  }
}

}  // namespace
}  // namespace kl80x::test
