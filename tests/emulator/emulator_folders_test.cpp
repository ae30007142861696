// SPDX-License-Identifier: MIT
// Where a real emulator process keeps its files: the state folder from the one home rule,
// opened once; its own leftover temporary files removed at start; and a device folder inside
// a home of any length, reached by both the emulator and the port.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "harness.h"
#include "kl80x/port/emulated_port.h"
#include "kl80x/test/scoped_env.h"

namespace kl80x::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the real emulator program as a child process and checks from outside where its files go and
// whether it can be reached. The tests prepare folders and environment variables first, because
// the child picks them up when it starts, then wait until its bridge is listed by a port, and
// finally look at the disk, the port or the output of the ctl command. The temporary folder is
// declared before the child, so it is removed last. This check guards the one test that has to
// switch to another user.
bool IsRoot() {
  return ::geteuid() == 0;
}

TEST(EmulatorFolders, NoUsableHomeIsRefusedWithoutASharedFallback) {
  if (!IsRoot()) GTEST_SKIP() << "running as a user without a user-database entry needs root";
  ASSERT_FALSE(EmulatorPath().empty()) << "KL80X_EMULATOR is not set";
  TempDir root;
  // The other user must reach its own folder inside ours.
  ASSERT_EQ(::chmod(root.Path().c_str(), 0711), 0);
  // Belongs to the other user, who can write here but not in the folder above.
  const std::string work = root.Path() + "/work";
  ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
  constexpr int kNoEntryUid = 54321;  // no user-database entry on these machines
  ASSERT_EQ(::chown(work.c_str(), kNoEntryUid, kNoEntryUid), 0);
  const std::string sharedFallback = "/tmp/.local/state/kl80x-emulator";
  // Noted beforehand, so that a folder already on the machine does not fail the test; its absence
  // is checked at the end only if it was absent here.
  const bool fallbackExisted = fs::exists(sharedFallback);

  // No HOME at all, and a relative one: both leave nothing to build on.
  for (const char* home : {"", "HOME=rel-home"}) {
    // Three programs in a chain: env strips and sets the variables, setpriv changes the user, and
    // the emulator runs last. Because env treats the first argument without an equals sign as the
    // command, the HOME assignment has to be added before setpriv, and left out altogether when
    // there is none.
    std::vector<std::string> argv{"/usr/bin/env",
                                  "-u",
                                  "HOME",
                                  "-u",
                                  "XDG_STATE_HOME",
                                  "-u",
                                  "XDG_RUNTIME_DIR",
                                  "ZEBL_DEVICE_DIR=" + work + "/dev"};
    if (*home != '\0') argv.emplace_back(home);
    argv.insert(argv.end(),
                {"setpriv", "--reuid=" + std::to_string(kNoEntryUid),
                 "--regid=" + std::to_string(kNoEntryUid), "--clear-groups", EmulatorPath()});
    ChildOptions options;
    // A relative HOME would resolve to a folder in here, where the user may write. That no such
    // folder appears is thus the emulator's refusal and not a lack of permission.
    options.workingDirectory = work;
    const CommandResult r = RunProgram(argv, options);
    EXPECT_EQ(r.exitCode, 1) << home << ": " << r.err;
    EXPECT_NE(r.err.find("state directory refused: no folder for XDG_STATE_HOME: no home folder"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(work + "/rel-home")) << "a relative HOME is never used";
  }
  if (!fallbackExisted) {
    EXPECT_FALSE(fs::exists(sharedFallback)) << "no shared folder is made";
  }
}

TEST(EmulatorFolders, AnAbsoluteHomeHoldsTheDefaultStateFolder) {
  TempDir root;
  const std::string home = root.Path() + "/home";
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  // With XDG_STATE_HOME unset the state folder must come from HOME, as .local/state below it. The
  // device folder is set apart, so this test depends on HOME for the state alone.
  const ScopedEnv h("HOME", home.c_str()), state("XDG_STATE_HOME", nullptr),
      dev("ZEBL_DEVICE_DIR", (root.Path() + "/dev").c_str());
  ChildProcess emulator;
  ASSERT_TRUE(emulator.Start({EmulatorPath()}));
  const auto port = port::MakeEmulatedPort({root.Path() + "/dev", 3000ms});
  // A listed bridge shows that the emulator is up, so the state folder can be checked without a
  // race.
  ASSERT_TRUE(WaitUntil([&] { return Entries(*port).size() == 1; }));
  struct stat st {};
  ASSERT_EQ(::stat((home + "/.local/state/kl80x-emulator").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask drops the file type bits and leaves the permissions, which must admit the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Creates the emulator's wrapper without starting it, so each test can first fill the state folder
// or choose its arguments. The port looks in the same device folder the wrapper uses.
class EmulatorStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(EmulatorPath().empty()) << "KL80X_EMULATOR is not set";
    emu_ = std::make_unique<EmulatorProcess>(root_.Path());
    port_ = port::MakeEmulatedPort({emu_->DeviceDir(), 3000ms});
  }

  // Writes `record` to bridge 0 and waits until it is back from its restart.
  void Write(const ChipConfiguration& record) {
    // Expects exactly one bridge, which keeps the first entry unambiguous. The handle is closed
    // before the wait, as it belongs to the connection from before the restart.
    const auto entries = Entries(*port_);
    ASSERT_EQ(entries.size(), 1u);
    const port::PortHandle h = port_->Open(entries[0].devicePath);
    ASSERT_NE(h, port::kInvalidPortHandle);
    const Reply r = WriteConfiguration(*port_, h, record);
    ASSERT_TRUE(r.ok) << r.error;
    port_->Close(h);
    ASSERT_TRUE(WaitUntil([&] { return Entries(*port_).size() == 1; }));
  }

  TempDir root_;
  std::unique_ptr<EmulatorProcess> emu_;
  std::unique_ptr<port::DriverPort> port_;
};

TEST_F(EmulatorStateTest, AStateFolderSwappedAfterStartIsNeverUsed) {
  // The second identity in the list is the one the record written below gives the bridge.
  ASSERT_TRUE(emu_->Start({"--restart-ms", "20", "--bind-identity", "3C5A:7A31,1234:5678"}));
  const std::string state = emu_->StateDir(), moved = root_.Path() + "/moved-state";
  // Someone who can write the folder above moves ours away and puts one of theirs in its place.
  ASSERT_EQ(::rename(state.c_str(), moved.c_str()), 0);
  ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
  WriteFile(emu_->StateFile(0), "planted");

  Write(CustomRecord(0x1234, 0x5678, u"OURS"));
  EXPECT_EQ(ReadFile(emu_->StateFile(0)), "planted") << "the planted folder is not written";
  // Renaming a folder does not disturb a descriptor already open on it, so the record must turn up
  // under the moved path, with the same file name.
  const std::string ours = ReadFile(moved + "/" + fs::path(emu_->StateFile(0)).filename().string());
  ASSERT_EQ(ours.size(), 156u) << "the record went to the folder opened at start";
  // The restart makes the bridge read its flash again. An emulator that went by path would now
  // find the planted file; the listing must instead show 0x1234 and 0x5678 joined as 0x12345678.
  const CommandResult restart = emu_->Ctl({"restart", "0"});
  EXPECT_EQ(restart.exitCode, 0) << restart.err;
  ASSERT_TRUE(WaitUntil([&] { return Entries(*port_).size() == 1; }));
  const CommandResult identities = emu_->Ctl({"list"});
  EXPECT_NE(identities.out.find("checksum=Valid id=0x12345678 serial=OURS"), std::string::npos)
      << "after a restart the bridge still reads its own flash: " << identities.out;
}

TEST_F(EmulatorStateTest, LeftoverTemporaryFlashFilesAreRemovedAtStart) {
  const std::string state = emu_->StateDir();
  // Made by the test ahead of the first start, so that the files are already there when the
  // emulator looks.
  ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
  const std::string flash = fs::path(emu_->StateFile(0)).filename().string();
  // A leftover is a record's file name followed by a dot and six letters or digits, or by .new,
  // and it may belong to another bridge than 0.
  const std::vector<std::string> leftovers = {flash + ".a1B2c3", flash + ".ZZZZZZ",
                                              "bridge-0007.rec.000000", flash + ".new"};
  // Each of these misses the pattern by one thing: the record itself has no suffix, .short has
  // five characters, bridge-07 has two digits where four are needed, and notes.txt is no record.
  const std::vector<std::string> kept = {flash, "notes.txt.a1B2c3", flash + ".short",
                                         "bridge-07.rec.a1B2c3", "notes.txt.new"};
  for (const std::string& name : leftovers) WriteFile(state + "/" + name, "half a record");
  for (const std::string& name : kept) WriteFile(state + "/" + name, "keep");
  // Nothing waits between this and the checks, so the clean-up must be finished once Start
  // returns.
  ASSERT_TRUE(emu_->Start());
  for (const std::string& name : leftovers)
    EXPECT_FALSE(fs::exists(state + "/" + name)) << name << " is a leftover of ours";
  for (const std::string& name : kept)
    EXPECT_TRUE(fs::exists(state + "/" + name)) << name << " is not the emulator's to remove";
}

TEST(EmulatorFolders, ADeviceFolderInALongHomeWorksForBothSides) {
  ASSERT_FALSE(EmulatorPath().empty()) << "KL80X_EMULATOR is not set";
  TempDir root;
  // Far beyond the 107 bytes of a socket address once the device folder is added.
  const std::string home = root.Path() + "/" + std::string(110, 'h');
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  // With the runtime and device variables unset, the default device folder falls back to one
  // inside HOME, while the state folder is kept out of the long path.
  const ScopedEnv h("HOME", home.c_str()), runtime("XDG_RUNTIME_DIR", nullptr),
      dev("ZEBL_DEVICE_DIR", nullptr), state("XDG_STATE_HOME", (root.Path() + "/state").c_str());
  // Makes sure the long path is really in use; with a short fallback folder the rest would pass
  // without testing anything.
  ASSERT_GT(port::DeviceDirectory().size(), 120u);
  ChildProcess emulator;
  ASSERT_TRUE(emulator.Start({EmulatorPath()}));
  const auto port = port::MakeEmulatedPort({});  // the default device folder, as the window's
  ASSERT_TRUE(WaitUntil([&] { return Entries(*port).size() == 1; }));
  const auto entries = Entries(*port);
  ASSERT_EQ(entries.size(), 1u);
  // A search that may match only at position 0, so this checks that the path begins with the home
  // folder.
  EXPECT_EQ(entries[0].devicePath.rfind(home, 0), 0u) << entries[0].devicePath;
  const port::PortHandle handle = port->Open(entries[0].devicePath);
  ASSERT_NE(handle, port::kInvalidPortHandle) << port::GetLastSystemError();
  EXPECT_TRUE(ReadConfiguration(*port, handle).ok);
  port->Close(handle);
  // The ctl command is a further process that has to find the emulator through the same long path.
  const CommandResult list = RunProgram({EmulatorPath(), "ctl", "list"});
  EXPECT_EQ(list.exitCode, 0) << list.err;
}

}  // namespace
}  // namespace kl80x::test
