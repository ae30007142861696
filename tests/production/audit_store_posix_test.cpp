// SPDX-License-Identifier: MIT
// The SQLite store's file on POSIX hosts: a file removed or reached through a link, the default
// file's modes and owner, a folder it cannot write; and a server that never answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "kl80x/production/audit_store.h"
#include "kl80x/test/child_process.h"
#include "kl80x/test/scoped_env.h"
#include "kl80x/test/temp_dir.h"
#include "store_test_helpers.h"

namespace kl80x::production {
namespace {

using namespace std::chrono;
using ::testing::HasSubstr;
using ::testing::Not;

using test::AllocateOne;
using test::Pattern;
using test::Start;

class SqliteStoreTest : public ::testing::Test {
 protected:
  std::string Path() const { return folder_.Path() + "/line/production.sqlite"; }
  test::TempDir folder_;
};

TEST_F(SqliteStoreTest, AFileDeletedWhileTheStationRunsStopsItTakingSerials) {
  std::unique_ptr<AuditStore> store;
  std::string error;
  ASSERT_TRUE(OpenAuditStore(Path(), store, error)) << error;
  std::size_t n = 0;
  ASSERT_TRUE(store->BeginStation("line", n, error)) << error;
  const SerialPattern pattern = Pattern("D{SEQ:4}");
  Allocation a;
  ASSERT_TRUE(store->Allocate(pattern, Start("line", 1), a, error)) << error;
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(Path() + suffix);

  Allocation b;
  EXPECT_FALSE(store->Allocate(pattern, Start("line", 2), b, error));
  EXPECT_THAT(error, HasSubstr("no longer the file this station opened"));
  EXPECT_FALSE(store->Finish(a.attemptId, AttemptResult::Verified, "", "", Clock::now(), error));
  // A new file at the path is not the one the station opened either.
  std::unique_ptr<AuditStore> other;
  ASSERT_TRUE(OpenAuditStore(Path(), other, error)) << error;
  EXPECT_FALSE(store->Allocate(pattern, Start("line", 2), b, error));
  EXPECT_THAT(error, HasSubstr("no more serials are taken"));
}

// Bridges taking serials at once share a transaction; when it cannot begin (another connection
// holds the file's write lock past the bound), each of them is told why, and none is told it has
// a serial. The first one's wait gives the others the time to queue behind it.
TEST_F(SqliteStoreTest, EveryBridgeOfASharedTransactionThatCannotBeginHearsWhy) {
  std::unique_ptr<AuditStore> store;
  std::string error;
  ASSERT_TRUE(OpenAuditStore(Path(), {.wait = milliseconds{500}}, store, error)) << error;
  const SerialPattern pattern = Pattern("E{SEQ:4}");
  AllocateOne(*store, pattern, Start("line", 1));
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(Path().c_str(), &holder), SQLITE_OK);
  const struct Closed {
    sqlite3* db;
    ~Closed() { sqlite3_close(db); }
  } closed{holder};
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  constexpr int kThreads = 16;
  std::vector<std::string> errors(kThreads);
  std::vector<int> taken(kThreads, -1);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        Allocation a;
        taken[t] = store->Allocate(pattern, Start("line", 2 + t), a, errors[t]) ? 1 : 0;
      });
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(taken[t], 0) << t;
    EXPECT_THAT(errors[t], HasSubstr("waited 500 ms for another connection's transaction")) << t;
  }
}

TEST_F(SqliteStoreTest, TheStationGuardFollowsTheFileNotTheSpellingOfItsPath) {
  std::unique_ptr<AuditStore> first, second;
  std::string error;
  ASSERT_TRUE(OpenAuditStore(Path(), first, error)) << error;
  std::filesystem::create_directory(folder_.Path() + "/elsewhere");
  const std::string link = folder_.Path() + "/elsewhere/trail.db";
  std::filesystem::create_symlink(Path(), link);
  ASSERT_TRUE(OpenAuditStore("sqlite:" + link, second, error)) << error;
  std::size_t n = 0;
  ASSERT_TRUE(first->BeginStation("line", n, error)) << error;
  EXPECT_FALSE(second->BeginStation("line", n, error));
  EXPECT_THAT(error, HasSubstr("station \"line\" is already running"));
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST_F(SqliteStoreTest, TheDefaultFileIsPrivateAndAForeignOrOpenOneIsRefused) {
  const std::string data = folder_.Path() + "/data";
  test::ScopedEnv env("XDG_DATA_HOME", data.c_str());
  const std::string path = DefaultDatabasePath();
  std::string error;
  {
    std::unique_ptr<AuditStore> store;
    ASSERT_TRUE(OpenAuditStore("", store, error)) << error;
    AllocateOne(*store, Pattern("P{SEQ:3}"), Start("s", 1));
    EXPECT_EQ(ModeOf(data + "/kl80x"), 0700u);
    EXPECT_EQ(ModeOf(path), 0600u);
    EXPECT_EQ(ModeOf(path + "-wal"), 0600u);
    EXPECT_EQ(ModeOf(path + "-shm"), 0600u);
  }
  std::unique_ptr<AuditStore> store;
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  EXPECT_FALSE(OpenAuditStore("", store, error));
  EXPECT_THAT(error, HasSubstr("open to group or others"));
  // Named explicitly, the file may be shared on purpose.
  EXPECT_TRUE(OpenAuditStore(path, store, error)) << error;
  store.reset();
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_EQ(::chmod((data + "/kl80x").c_str(), 0755), 0);
  EXPECT_FALSE(OpenAuditStore("", store, error));
  EXPECT_THAT(error, HasSubstr("folder is not private"));
  EXPECT_FALSE(OpenAuditStore("", {.readOnly = true}, store, error));
  ASSERT_EQ(::chmod((data + "/kl80x").c_str(), 0700), 0);

  if (::geteuid() != 0) {
    std::cout << "[ SKIPPED  ] another user's file: needs root to hand a file to uid 65534\n";
    return;
  }
  // Another user's database planted at the default path, open to everyone.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  ASSERT_EQ(::chmod(data.c_str(), 01777), 0);
  ASSERT_EQ(::chmod((data + "/kl80x").c_str(), 0777), 0);
  ASSERT_EQ(::chown((data + "/kl80x").c_str(), 65534, 65534), 0);
  test::WriteFile(path, "");
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(OpenAuditStore("", store, error));
  EXPECT_THAT(error, HasSubstr("belongs to another user (uid 65534)"));
  ASSERT_EQ(::chmod((data + "/kl80x").c_str(), 0700), 0);
  ASSERT_EQ(::chown((data + "/kl80x").c_str(), 0, 0), 0);
  EXPECT_FALSE(OpenAuditStore("", store, error));
  EXPECT_THAT(error, HasSubstr("belongs to another user (uid 65534)"));
}

TEST_F(SqliteStoreTest, ReadOnlyReadsADatabaseInAFolderItCannotWrite) {
  if (::geteuid() == 0) {
    // Root writes any folder: the case runs again as another user, in a process of its own.
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv to run as uid 65534";
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    test::ChildOptions options;
    options.environment = {"TMPDIR=/tmp", "HOME=/nonexistent", "XDG_STATE_HOME="};
    const test::CommandResult run = test::RunProgram(
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", self,
         "--gtest_filter=SqliteStoreTest.ReadOnlyReadsADatabaseInAFolderItCannotWrite"},
        options);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr("[  PASSED  ] 1 test")) << run.out;
    return;
  }
  std::string error;
  {
    std::unique_ptr<AuditStore> store;
    ASSERT_TRUE(OpenAuditStore(Path(), store, error)) << error;
    AllocateOne(*store, Pattern("F{SEQ:3}"), Start("s", 1));
  }
  const std::string folder = folder_.Path() + "/line";
  ASSERT_EQ(::chmod(folder.c_str(), 0500), 0);
  std::unique_ptr<AuditStore> store;
  const bool opened = OpenAuditStore(Path(), {.readOnly = true}, store, error);
  std::vector<Attempt> rows;
  const bool read = opened && store->Query({}, rows, error);
  ::chmod(folder.c_str(), 0700);
  ASSERT_TRUE(read) << error;
  EXPECT_EQ(rows.size(), 1u);
}

TEST(OpenAuditStore, AServerThatNeverAnswersIsGivenUpWithinTheBound) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);  // the kernel completes the connection; nobody answers
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::string url =
      "postgresql://line:pw@127.0.0.1:" + std::to_string(ntohs(address.sin_port)) +
      "/kl80x?sslmode=disable";
  std::unique_ptr<AuditStore> store;
  std::string error;
  const auto begin = steady_clock::now();
  EXPECT_FALSE(OpenAuditStore(url, {.wait = seconds{2}}, store, error));
  EXPECT_LT(steady_clock::now() - begin, seconds{20});
  EXPECT_THAT(error, HasSubstr("no answer within 2 s"));
  EXPECT_THAT(error, HasSubstr("postgresql://line:***@127.0.0.1"));
  ::close(listener);
}

}  // namespace
}  // namespace kl80x::production
