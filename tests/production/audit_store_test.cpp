// SPDX-License-Identifier: MIT
// The storage interface on both databases: the same cases run on a SQLite file and on a real
// PostgreSQL server that this test starts itself.
#include "kl80x/production/audit_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <filesystem>
#include <set>
#include <thread>

#include "kl80x/production/text.h"
#include "kl80x/test/child_process.h"
#include "kl80x/test/scoped_env.h"
#include "store_test_helpers.h"

namespace kl80x::production {
namespace {

using namespace std::chrono;
using ::testing::HasSubstr;
using ::testing::Not;

using test::kMorning;
using test::Pattern;
using test::Start;

class AuditStoreTest : public test::StoreTest {};

TEST_P(AuditStoreTest, AllocatesInOrderAndRecordsEachAttempt) {
  auto store = Open();
  ASSERT_TRUE(store);
  const SerialPattern pattern = Pattern("KL{YYMMDD}{SEQ:06}");
  const Allocation first = Allocate(*store, pattern, Start("line-1", 1001));
  const Allocation second = Allocate(*store, pattern, Start("line-1", 1002));
  EXPECT_EQ(first.serial, "KL261218000001");
  EXPECT_EQ(second.serial, "KL261218000002");

  std::vector<Attempt> rows = All(*store);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].result, AttemptResult::Started);
  EXPECT_EQ(rows[0].finishedUtc, "");
  EXPECT_EQ(rows[0].startedUtc, "2026-12-18T08:00:00.000Z");

  std::string error;
  const std::string after(304, 'B');
  ASSERT_TRUE(store->Finish(first.attemptId, AttemptResult::Verified, after, "",
                            kMorning + seconds{2}, error))
      << error;
  ASSERT_TRUE(store->Finish(second.attemptId, AttemptResult::WriteFailed, "",
                            "XQ_SetChipConfiguration failed [0x4]", kMorning + seconds{3}, error));
  rows = All(*store);
  EXPECT_EQ(rows[0].serial, first.serial);
  EXPECT_EQ(rows[0].station, "line-1");
  EXPECT_EQ(rows[0].deviceInstance, 1001u);
  EXPECT_EQ(rows[0].chip, "KL801");
  EXPECT_EQ(rows[0].beforeHex, std::string(304, 'A'));
  EXPECT_EQ(rows[0].afterHex, after);
  EXPECT_EQ(rows[0].result, AttemptResult::Verified);
  EXPECT_EQ(rows[0].finishedUtc, "2026-12-18T08:00:02.000Z");
  EXPECT_EQ(rows[1].result, AttemptResult::WriteFailed);
  EXPECT_EQ(rows[1].error, "XQ_SetChipConfiguration failed [0x4]");

  // A finished attempt stays as it was recorded.
  EXPECT_FALSE(
      store->Finish(first.attemptId, AttemptResult::WriteFailed, "", "late", Clock::now(), error));
  EXPECT_THAT(error, HasSubstr("is not open"));
  EXPECT_EQ(All(*store)[0].result, AttemptResult::Verified);

  // A failed serial stays used: the next one follows it.
  EXPECT_EQ(Allocate(*store, pattern, Start("line-1", 1002)).serial, "KL261218000003");
}

TEST_P(AuditStoreTest, CounterRestartsPerDayAndSkipsSerialsTakenByAnotherPattern) {
  auto store = Open();
  ASSERT_TRUE(store);
  const SerialPattern dated = Pattern("KL{YYMMDD}{SEQ:06}");
  EXPECT_EQ(Allocate(*store, dated, Start("s", 1)).serial, "KL261218000001");
  EXPECT_EQ(Allocate(*store, dated, Start("s", 1, kMorning + hours{24})).serial, "KL261219000001");
  EXPECT_EQ(Allocate(*store, dated, Start("s", 1)).serial, "KL261218000002");

  // "A0{SEQ:1}" can produce what "A{SEQ:2}" already issued; those serials are stepped over.
  const SerialPattern wide = Pattern("A{SEQ:2}");
  const SerialPattern narrow = Pattern("A0{SEQ:1}");
  EXPECT_EQ(Allocate(*store, wide, Start("s", 1)).serial, "A01");
  EXPECT_EQ(Allocate(*store, wide, Start("s", 1)).serial, "A02");
  EXPECT_EQ(Allocate(*store, narrow, Start("s", 1)).serial, "A03");
}

TEST_P(AuditStoreTest, ExhaustedCounterFailsAndIssuesNothing) {
  auto store = Open();
  ASSERT_TRUE(store);
  const SerialPattern pattern = Pattern("Z{SEQ:1}");
  for (int i = 1; i <= 9; ++i)
    EXPECT_EQ(Allocate(*store, pattern, Start("s", 1)).serial, "Z" + std::to_string(i));
  Allocation a;
  std::string error;
  EXPECT_FALSE(store->Allocate(pattern, Start("s", 1), a, error));
  EXPECT_THAT(error, HasSubstr("no serial number left"));
  EXPECT_EQ(All(*store).size(), 9u);
}

TEST_P(AuditStoreTest, QueryFiltersBySerialTimeAndStation) {
  auto store = Open();
  ASSERT_TRUE(store);
  const SerialPattern pattern = Pattern("Q{SEQ:4}");
  Allocate(*store, pattern, Start("north", 1, kMorning));
  Allocate(*store, pattern, Start("south", 2, kMorning + hours{1}));
  Allocate(*store, pattern, Start("north", 3, kMorning + hours{2}));

  EXPECT_EQ(All(*store, {.serial = "Q0002"}).size(), 1u);
  EXPECT_EQ(All(*store, {.station = "north"}).size(), 2u);
  EXPECT_EQ(All(*store, {.sinceUtc = UtcText(kMorning + hours{1})}).size(), 2u);
  const auto both = All(*store, {.sinceUtc = UtcText(kMorning + hours{1}), .station = "north"});
  ASSERT_EQ(both.size(), 1u);
  EXPECT_EQ(both[0].deviceInstance, 3u);
  // Input is bound, never part of the statement.
  EXPECT_TRUE(All(*store, {.serial = "x' OR '1'='1"}).empty());
  EXPECT_TRUE(All(*store, {.station = "north' --"}).empty());
}

TEST_P(AuditStoreTest, AttemptsLeftOpenBecomeInterruptedWhenTheStationStartsAgain) {
  const SerialPattern pattern = Pattern("I{SEQ:4}");
  std::string error;
  {
    auto crashed = Open();
    ASSERT_TRUE(crashed);
    std::size_t interrupted = 99;
    ASSERT_TRUE(crashed->BeginStation("east", interrupted, error)) << error;
    EXPECT_EQ(interrupted, 0u);
    Allocate(*crashed, pattern, Start("east", 1));
    Allocate(*crashed, pattern, Start("east", 2));
    // Never finished: the station goes away as if it had been killed.
  }
  auto other = Open();
  ASSERT_TRUE(other);
  const Allocation west = Allocate(*other, pattern, Start("west", 3));

  auto again = Open();
  ASSERT_TRUE(again);
  std::size_t interrupted = 0;
  ASSERT_TRUE(again->BeginStation("east", interrupted, error)) << error;
  EXPECT_EQ(interrupted, 2u);
  const auto rows = All(*again);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].result, AttemptResult::Interrupted);
  EXPECT_THAT(rows[0].error, HasSubstr("stopped before this attempt finished"));
  EXPECT_NE(rows[0].finishedUtc, "");
  EXPECT_EQ(rows[1].result, AttemptResult::Interrupted);
  EXPECT_EQ(rows[2].result, AttemptResult::Started) << "another station's open attempt";
  EXPECT_TRUE(other->Finish(west.attemptId, AttemptResult::Verified, "", "", Clock::now(), error))
      << error;
  EXPECT_EQ(Allocate(*again, pattern, Start("east", 1)).serial, "I0004");
}

TEST_P(AuditStoreTest, OneProcessPerStationName) {
  auto first = Open();
  auto second = Open();
  ASSERT_TRUE(first && second);
  std::size_t n = 0;
  std::string error;
  ASSERT_TRUE(first->BeginStation("line 'A'", n, error)) << error;
  EXPECT_FALSE(second->BeginStation("line 'A'", n, error));
  EXPECT_THAT(error, HasSubstr("station \"line 'A'\" is already running"));
  EXPECT_TRUE(second->BeginStation("line B", n, error)) << error;
  first.reset();
  EXPECT_TRUE(second->BeginStation("line 'A'", n, error)) << error;
}

TEST_P(AuditStoreTest, ConnectionsAllocatingAtOnceNeverShareASerial) {
  constexpr int kThreads = 6, kEach = 20;
  const SerialPattern pattern = Pattern("C{SEQ:5}");
  std::vector<std::vector<std::string>> taken(kThreads);
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::unique_ptr<AuditStore> store;
      std::string& error = errors[t];
      if (!OpenAuditStore(url_, store, error)) return;
      for (int i = 0; i < kEach; ++i) {
        Allocation a;
        if (store->Allocate(pattern, Start("t" + std::to_string(t), 1), a, error))
          taken[t].push_back(a.serial);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> unique;
  for (int t = 0; t < kThreads; ++t) {
    const auto& list = taken[t];
    EXPECT_EQ(list.size(), static_cast<std::size_t>(kEach)) << errors[t];
    unique.insert(list.begin(), list.end());
  }
  ASSERT_EQ(unique.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(*unique.rbegin(), "C00120") << "no counter value skipped or repeated";
}

// The bridges of one station take serials and close attempts on one store at once, so that their
// changes share transactions. A refusal or a failure of one of them changes nothing of the others.
TEST_P(AuditStoreTest, ThreadsOfOneStoreAtOnceEachGetTheirOwnResult) {
  auto store = Open();
  ASSERT_TRUE(store);
  constexpr int kThreads = 24;
  constexpr std::uint64_t kPlaces = 7;
  Order begun;
  std::string error;
  ASSERT_TRUE(store->BeginOrder({"PO-9", kPlaces, std::string(64, 'a')}, begun, error)) << error;
  const SerialPattern pattern = Pattern("G{SEQ:4}");
  struct Outcome {
    bool allocated = false;
    Allocation allocation;
    std::string allocateError;
    bool finished = false;
    std::string finishError;
    bool strayFinished = true;
    std::string strayError;
  };
  std::vector<Outcome> outcomes(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        Outcome& o = outcomes[t];
        AttemptStart start = Start("g", static_cast<std::uint32_t>(1000 + t));
        start.order = "PO-9";
        o.allocated = store->Allocate(pattern, start, o.allocation, o.allocateError);
        // An attempt that no thread opened: refused, whatever shares its transaction.
        o.strayFinished =
            store->Finish(100000 + t, AttemptResult::Verified, "", "", kMorning, o.strayError);
        if (o.allocated)
          o.finished = store->Finish(o.allocation.attemptId,
                                     t % 2 ? AttemptResult::Verified : AttemptResult::WriteFailed,
                                     "", "", kMorning, o.finishError);
      });
    }
  }
  std::set<std::string> serials;
  std::size_t allocated = 0;
  std::uint64_t verified = 0;
  for (int t = 0; t < kThreads; ++t) {
    const Outcome& o = outcomes[t];
    EXPECT_FALSE(o.strayFinished);
    EXPECT_THAT(o.strayError, HasSubstr("is not open"));
    if (!o.allocated) {
      EXPECT_EQ(o.allocation.refusal, AllocationRefusal::OrderComplete) << o.allocateError;
      continue;
    }
    ++allocated;
    serials.insert(o.allocation.serial);
    EXPECT_TRUE(o.finished) << o.finishError;
    verified += t % 2;
  }
  // A failed write gives its place back, so later bridges could take it: more than kPlaces may
  // have started, but never more verified, and the places never ran short while some were free.
  EXPECT_EQ(serials.size(), allocated) << "every serial is its own thread's";
  EXPECT_GE(allocated, kPlaces);
  EXPECT_LE(verified, kPlaces);
  const std::vector<Attempt> rows = All(*store);
  ASSERT_EQ(rows.size(), allocated) << "the trail holds exactly the serials given out";
  for (const Attempt& row : rows) {
    EXPECT_TRUE(serials.count(row.serial)) << row.serial;
    EXPECT_NE(row.result, AttemptResult::Started) << row.serial << " was closed";
  }
  OrderProgress progress;
  ASSERT_TRUE(store->GetOrderProgress("PO-9", progress, error)) << error;
  EXPECT_EQ(progress.verified, verified);
  EXPECT_EQ(progress.open, 0u);
}

TEST_P(AuditStoreTest, ReopeningKeepsTheTrailAndANewerSchemaIsRefused) {
  {
    auto store = Open();
    ASSERT_TRUE(store);
    Allocate(*store, Pattern("R{SEQ:3}"), Start("s", 1));
  }
  {
    auto store = Open();
    ASSERT_TRUE(store);
    EXPECT_EQ(All(*store).size(), 1u);
    EXPECT_EQ(Allocate(*store, Pattern("R{SEQ:3}"), Start("s", 1)).serial, "R002");
  }
  ASSERT_TRUE(ExecRaw("INSERT INTO schema_version (version, applied_utc) VALUES (99, 'later')"));
  std::unique_ptr<AuditStore> store;
  std::string error;
  EXPECT_FALSE(OpenAuditStore(url_, store, error));
  EXPECT_THAT(error, HasSubstr("schema version 99 is newer than this program's (" +
                               std::to_string(kSchemaVersion) + ")"));
}

// A second connection of the test's own that holds the database's write lock (SQLite) or the
// store's tables (PostgreSQL) until it goes.
class LockHolder {
 public:
  LockHolder(test::Database kind, const std::string& url) : kind_(kind) {
    if (kind == test::Database::Sqlite) {
      held_ = sqlite3_open(url.c_str(), &lite_) == SQLITE_OK &&
              sqlite3_exec(lite_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    } else {
      pg_ = PQconnectdb(url.c_str());
      PGresult* r = PQexec(pg_, "BEGIN; LOCK TABLE counters, attempts IN ACCESS EXCLUSIVE MODE");
      held_ = PQresultStatus(r) == PGRES_COMMAND_OK;
      PQclear(r);
    }
  }
  ~LockHolder() {
    if (kind_ == test::Database::Sqlite)
      sqlite3_close(lite_);
    else
      PQfinish(pg_);
  }
  bool held_ = false;

 private:
  test::Database kind_;
  sqlite3* lite_ = nullptr;
  PGconn* pg_ = nullptr;
};

TEST_P(AuditStoreTest, AWaitForAnotherSessionIsBoundedAndSaysWhatItWaitedFor) {
  ASSERT_TRUE(Open());  // the schema exists
  std::unique_ptr<AuditStore> store;
  std::string error;
  ASSERT_TRUE(OpenAuditStore(url_, {.wait = milliseconds{1000}}, store, error)) << error;
  LockHolder holder(GetParam(), url_);
  ASSERT_TRUE(holder.held_);
  const auto begin = steady_clock::now();
  Allocation a;
  EXPECT_FALSE(store->Allocate(Pattern("W{SEQ:3}"), Start("s", 1), a, error));
  EXPECT_LT(steady_clock::now() - begin, seconds{20}) << "gave up long after its bound";
  EXPECT_THAT(error, HasSubstr("waited 1000 ms for"));
  EXPECT_THAT(error, Not(HasSubstr("\n")));
}

TEST_P(AuditStoreTest, AResultThatCannotBeStoredIsJournalledAndStoredLater) {
  const test::ScopedEnv state("XDG_STATE_HOME", (folder_.Path() + "/state").c_str());
  ASSERT_TRUE(Open());
  const SerialPattern pattern = Pattern("J{SEQ:3}");
  const StoreOptions quick{.wait = milliseconds{1000}};
  std::string error;
  std::size_t n = 0;
  std::unique_ptr<AuditStore> store;
  ASSERT_TRUE(OpenAuditStore(url_, quick, store, error)) << error;
  ASSERT_TRUE(store->BeginStation("j", n, error)) << error;
  const Allocation a = Allocate(*store, pattern, Start("j", 1));
  const Allocation b = Allocate(*store, pattern, Start("j", 2));
  const auto resultOf = [&](std::int64_t id) {
    for (const Attempt& row : All(*Open()))
      if (row.id == id) return row.result;
    return AttemptResult::Started;
  };

  // Stored once the database is back: by the station's next transaction.
  auto holder = std::make_unique<LockHolder>(GetParam(), url_);
  ASSERT_TRUE(holder->held_);
  EXPECT_FALSE(store->Finish(a.attemptId, AttemptResult::Verified, "AB", "", kMorning, error));
  EXPECT_THAT(error, HasSubstr("kept in the journal"));
  holder.reset();
  EXPECT_EQ(resultOf(a.attemptId), AttemptResult::Started);
  Allocate(*store, pattern, Start("j", 3));
  EXPECT_EQ(resultOf(a.attemptId), AttemptResult::Verified);

  // Stored when the station next starts, before its open attempts are marked interrupted.
  holder = std::make_unique<LockHolder>(GetParam(), url_);
  ASSERT_TRUE(holder->held_);
  EXPECT_FALSE(store->Finish(b.attemptId, AttemptResult::WrittenNotVerified, "",
                             "the bridge did not come back\nafter 15000 ms", kMorning, error));
  store.reset();
  holder.reset();
  auto again = Open();
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->BeginStation("j", n, error)) << error;
  EXPECT_EQ(n, 1u) << "only the third attempt was left open";
  const auto rows = All(*again);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].result, AttemptResult::Verified);
  EXPECT_EQ(rows[0].afterHex, "AB");
  EXPECT_EQ(rows[1].result, AttemptResult::WrittenNotVerified);
  EXPECT_EQ(rows[1].error, "the bridge did not come back; after 15000 ms");
  EXPECT_EQ(rows[2].result, AttemptResult::Interrupted);
}

TEST_P(AuditStoreTest, TheFinalUpdateSurvivesALostConnection) {
  if (GetParam() != test::Database::Postgres) GTEST_SKIP() << "a file has no connection to lose";
  auto store = Open();
  ASSERT_TRUE(store);
  std::size_t n = 0;
  std::string error;
  ASSERT_TRUE(store->BeginStation("r", n, error)) << error;
  const Allocation a = Allocate(*store, Pattern("L{SEQ:3}"), Start("r", 1));
  ASSERT_TRUE(
      ExecRaw("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
              "WHERE datname = current_database() AND pid <> pg_backend_pid()"));
  EXPECT_TRUE(store->Finish(a.attemptId, AttemptResult::Verified, "", "", kMorning, error))
      << error;
  EXPECT_EQ(All(*Open())[0].result, AttemptResult::Verified);
  // The station's claim came back with the connection.
  auto other = Open();
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->BeginStation("r", n, error));
}

// The PostgreSQL store keeps its statements prepared on its connection: they must keep working
// when another session changes the table under them, and be prepared again on the connection
// made after one is lost.
TEST_P(AuditStoreTest, KeptStatementsOutliveATableChangeAndALostConnection) {
  if (GetParam() != test::Database::Postgres) GTEST_SKIP() << "a file has no connection to lose";
  auto store = Open();
  ASSERT_TRUE(store);
  std::size_t n = 0;
  std::string error;
  ASSERT_TRUE(store->BeginStation("k", n, error)) << error;
  const SerialPattern pattern = Pattern("K{SEQ:3}");
  const auto takeAndFinish = [&](std::int64_t instance) {
    const Allocation a = Allocate(*store, pattern, Start("k", instance));
    EXPECT_TRUE(store->Finish(a.attemptId, AttemptResult::Verified, "", "", kMorning, error))
        << error;
    return a.serial;
  };
  std::vector<std::string> serials{takeAndFinish(1), takeAndFinish(2)};
  ASSERT_TRUE(ExecRaw("ALTER TABLE attempts ADD COLUMN note TEXT NOT NULL DEFAULT ''"));
  ASSERT_TRUE(ExecRaw("CREATE INDEX attempts_by_note ON attempts (note)"));
  serials.push_back(takeAndFinish(3));
  ASSERT_TRUE(
      ExecRaw("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
              "WHERE datname = current_database() AND pid <> pg_backend_pid()"));
  // The first transaction finds the connection lost (and takes nothing); the ones after the
  // reconnect run the statements that the old session had prepared.
  Allocation lost;
  EXPECT_FALSE(store->Allocate(pattern, Start("k", 4), lost, error));
  serials.push_back(takeAndFinish(4));
  serials.push_back(takeAndFinish(5));
  EXPECT_EQ(serials, (std::vector<std::string>{"K001", "K002", "K003", "K004", "K005"}));
  const auto rows = All(*Open());
  ASSERT_EQ(rows.size(), 5u);
  for (const Attempt& row : rows) EXPECT_EQ(row.result, AttemptResult::Verified) << row.serial;
}

TEST_P(AuditStoreTest, ReadOnlyRefusesADatabaseWithoutATrailAndCreatesNothing) {
  std::unique_ptr<AuditStore> store;
  std::string error;
  const StoreOptions readOnly{.readOnly = true};
  EXPECT_FALSE(OpenAuditStore(url_, readOnly, store, error));
  if (GetParam() == test::Database::Sqlite) {
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(url_).parent_path()))
        << "a folder was made for a mistyped path";
    std::filesystem::create_directories(std::filesystem::path(url_).parent_path());
    test::WriteFile(url_, "");
    EXPECT_FALSE(OpenAuditStore(url_, readOnly, store, error));
    EXPECT_THAT(error, HasSubstr("holds no production trail"));
    EXPECT_EQ(std::filesystem::file_size(url_), 0u);
    std::filesystem::remove(url_);
  } else {
    EXPECT_THAT(error, HasSubstr("holds no production trail"));
    EXPECT_FALSE(ExecRaw("SELECT 1 FROM schema_version")) << "audit created the tables";
    EXPECT_FALSE(ExecRaw("SELECT 1 FROM attempts"));
  }

  {
    auto writer = Open();
    ASSERT_TRUE(writer);
    const Allocation a = Allocate(*writer, Pattern("O{SEQ:3}"), Start("s", 1));
    ASSERT_TRUE(writer->Finish(a.attemptId, AttemptResult::WrittenNotVerified, "",
                               "the bridge did not come back", kMorning, error))
        << error;
  }
  ASSERT_TRUE(OpenAuditStore(url_, readOnly, store, error)) << error;
  const auto rows = All(*store);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].result, AttemptResult::WrittenNotVerified);
  EXPECT_EQ(ResultText(rows[0].result), "written, not verified");
  Allocation a;
  EXPECT_FALSE(store->Allocate(Pattern("O{SEQ:3}"), Start("s", 1), a, error));
  std::size_t n = 0;
  EXPECT_FALSE(store->BeginStation("s", n, error));
  EXPECT_EQ(All(*Open()).size(), 1u);
}

TEST_P(AuditStoreTest, AnyStationNameTheDatabaseTakesWorks) {
  auto first = Open();
  auto second = Open();
  ASSERT_TRUE(first && second);
  const std::string longName(300, 'n');
  std::size_t n = 0;
  std::string error;
  ASSERT_TRUE(first->BeginStation(longName, n, error)) << error;
  EXPECT_FALSE(second->BeginStation(longName, n, error));
  EXPECT_THAT(error, HasSubstr("is already running"));
  EXPECT_TRUE(second->BeginStation(longName + "2", n, error)) << error;
}

INSTANTIATE_TEST_SUITE_P(Databases, AuditStoreTest,
                         ::testing::Values(test::Database::Sqlite, test::Database::Postgres),
                         test::DatabaseName);

TEST(OpenAuditStore, NeverShowsThePasswordOfAUrl) {
  std::unique_ptr<AuditStore> store;
  std::string error;
  EXPECT_FALSE(
      OpenAuditStore("postgresql://line:Very5ecret@/kl80x?host=/nonexistent-kl80x", store, error));
  EXPECT_THAT(error, Not(HasSubstr("Very5ecret")));
  EXPECT_THAT(error, HasSubstr("postgresql://line:***@/kl80x"));
}

}  // namespace
}  // namespace kl80x::production
