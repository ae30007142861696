// SPDX-License-Identifier: MIT
// What a hostile or careless input does to kl80x-cli: every case ends with a message that names
// the file and the reason, its documented exit code, nothing sent to the bridge and nothing lost.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cli_runner.h"
#include "kl80x/test/child_process.h"

namespace kl80x::test {
namespace {

using ::testing::HasSubstr;

const std::string kValid = R"({"format": "kl80x-configuration", "version": 1})"
                           "\n";

class HostileInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(world_.StartEmulator({"--bridges", "1", "--restart-ms", "150"}));
    namespace fs = std::filesystem;
    fs::create_directory(Path("dir"));
    ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
    // Two MiB that take no room on the disk.
    { std::ofstream(Path("big")) << ""; }
    fs::resize_file(Path("big"), 2 * 1024 * 1024);
    WriteFile(Path("valid.json"), kValid);
  }
  std::string Path(const std::string& name) const { return world_.Root() + "/" + name; }

  CliWorld world_;
};

TEST_F(HostileInputTest, FilesThatAreNotConfigurationFilesAreRefusedAndNothingIsSent) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string message;
  };
  const std::string stored = world_.Dump(0);
  const std::vector<Case> cases = {
      {{"show", Path("dir")}, 4, Path("dir") + ": is not a regular file"},
      {{"show", Path("fifo")}, 4, Path("fifo") + ": is not a regular file"},
      {{"show", "/dev/zero"}, 4, "/dev/zero: is not a regular file"},
      {{"show", Path("big")},
       4,
       Path("big") + ": is 2097152 bytes; a configuration file is at most 1048576 bytes"},
      {{"show", Path("missing")},
       4,
       Path("missing") + ": cannot be opened: No such file or directory"},
      {{"write", Path("dir")}, 4, Path("dir") + ": is not a regular file"},
      {{"write", Path("fifo")}, 4, Path("fifo") + ": is not a regular file"},
      {{"write", Path("big")}, 4, Path("big") + ": is 2097152 bytes"},
      {{"restore", Path("fifo")}, 4, Path("fifo") + ": is not a regular file"},
      {{"read", "-o", Path("fifo"), "--force"},
       2,
       Path("fifo") + ": is not a regular file or a symbolic link; it is not replaced"},
      {{"read", "-o", Path("dir"), "--force"},
       2,
       Path("dir") + ": is not a regular file or a symbolic link; it is not replaced"},
      {{"--log", Path("dir/no/such"), "list"},
       2,
       Path("dir/no/such") + ": cannot be opened for appending"},
      {{"--log", Path("dir"), "list"}, 2, Path("dir") + ": cannot be opened for appending"},
  };
  for (const Case& c : cases) {
    const CliRun r = world_.Run(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.args[0] << " " << c.args[1] << ": " << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.message)) << c.args[0] << " " << c.args[1];
  }
  EXPECT_EQ(world_.Dump(0), stored);
  EXPECT_TRUE(world_.Backups().empty());
  struct stat st {};
  ASSERT_EQ(::lstat(Path("fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced";
}

// A device node of this test's own (root only): never replaced by `read -o --force`.
TEST_F(HostileInputTest, ADeviceNodeIsNeverReplaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
  const std::string node = Path("null");
  ASSERT_EQ(::mknod(node.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
  const CliRun r = world_.Run({"read", "-o", node, "--force"});
  EXPECT_EQ(r.exitCode, 2) << r.err;
  EXPECT_THAT(r.err, HasSubstr(node + ": is not a regular file or a symbolic link"));
  struct stat st {};
  ASSERT_EQ(::lstat(node.c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST_F(HostileInputTest, StandardInputIsAFileAndOutputErrorsAreErrors) {
  CliRun r = world_.Run({"show", "-"}, kValid);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("VendorID"));

  // The reader of the pipe is gone before anything is printed.
  const CommandResult piped = RunProgram(
      {"/bin/bash", "-c", "{ sleep 0.3; \"$0\" show \"$1\"; echo \"exit=$?\" >&2; } | true",
       KL80X_CLI_PATH, Path("valid.json")});
  EXPECT_THAT(piped.err, HasSubstr("kl80x-cli: standard output: cannot be written"));
  EXPECT_THAT(piped.err, HasSubstr("exit=1"));
}

// An output that fills up (as /dev/full does: here a file of at most 0 bytes, with SIGXFSZ
// ignored, so that each write fails with EFBIG) is one message and the command's failure.
TEST_F(HostileInputTest, AFullOutputIsSaidOnceAndFails) {
  const std::string said = "standard output: cannot be written\n";
  const struct {
    std::vector<std::string> args;
    int exitCode;
    std::string message;  // the whole of standard error
  } cases[] = {
      {{"read"}, 1, "kl80x-cli: read: " + said},
      {{"read", "--format", "hex"}, 1, "kl80x-cli: read: " + said},
      {{"read", "--json"}, 1, "kl80x-cli: " + said},
      {{"show", Path("valid.json")}, 1, "kl80x-cli: " + said},
      {{"list"}, 1, "kl80x-cli: " + said},
      {{"--version"}, 1, "kl80x-cli: " + said},
      {{"diff", Path("valid.json"), Path("valid.json")}, 5, "kl80x-cli: " + said},
  };
  const std::vector<std::string> env = {"ZEBL_DEVICE_DIR=" + world_.Emulator().DeviceDir(),
                                        "HOME=" + Path("home"), "XDG_STATE_HOME=" + Path("state")};
  for (const auto& c : cases) {
    std::vector<std::string> argv{
        "/bin/bash", "-c", "trap '' XFSZ; ulimit -f 0; exec \"$0\" \"$@\" > out", KL80X_CLI_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const CommandResult r = RunProgram(argv, {env, world_.Root(), ""});
    EXPECT_EQ(r.exitCode, c.exitCode) << c.args[0] << ": " << r.err;
    EXPECT_EQ(r.err, c.message) << c.args[0];
  }
}

}  // namespace
}  // namespace kl80x::test
