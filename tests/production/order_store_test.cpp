// SPDX-License-Identifier: MIT
// Work orders, the trail's batch columns and customers' serial lists, on both databases.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "kl80x/production/audit_store.h"
#include "kl80x/production/text.h"
#include "store_test_helpers.h"

namespace kl80x::production {
namespace {

using namespace std::chrono;
using ::testing::HasSubstr;

using test::kMorning;
using test::Pattern;

// Holds the audit store to its rules for orders and serial lists, with the same tests run on
// SQLite and PostgreSQL. Several stations are played by opening the store more than once on one
// database, from one thread or from several. The usual path is BeginOrder, then Allocate or
// AllocateFromList, which takes both a serial and a place in the order, then Finish, which fills
// that place or frees it. The tests read the outcome back from the trail, from the order's
// progress and from the refusal and error text of an allocation.
const std::string kSha(64, 'a');

// Adds the batch fields to the attempt that test::Start makes, with fixed values that a test can
// compare when it reads the row back. The template hash is the one that the fixture's BeginOrder
// records, and an empty order means that the attempt belongs to none.
AttemptStart Start(const std::string& station, std::uint32_t instance,
                   const std::string& order = "", Clock::time_point time = kMorning) {
  AttemptStart s = test::Start(station, instance, time);
  s.order = order;
  s.templateName = "board.json";
  s.templateSha256 = kSha;
  s.operatorName = "ana";
  s.programVersion = "1.1.0";
  return s;
}

class OrderStoreTest : public test::StoreTest {
 protected:
  // A failed ASSERT leaves only this helper and the calling test runs on, so a later allocation
  // for the order may fail as well; the first failure is the one to read.
  void BeginOrder(AuditStore& store, const std::string& name, std::optional<std::uint64_t> count) {
    Order recorded;
    std::string error;
    ASSERT_TRUE(store.BeginOrder({name, count, kSha}, recorded, error)) << error;
  }
};

// The tables of schema version 1 as that version's program made them.
std::string VersionOneSql(test::Database kind) {
  // The two databases differ here only in how they spell a self-numbering key and a 64-bit
  // integer. The rest of the text is common, and both sqlite3_exec and PQexec take its many
  // statements in one call.
  const std::string key = kind == test::Database::Sqlite ? "INTEGER PRIMARY KEY AUTOINCREMENT"
                                                         : "BIGSERIAL PRIMARY KEY";
  const std::string bigint = kind == test::Database::Sqlite ? "INTEGER" : "BIGINT";
  return "CREATE TABLE schema_version (version INTEGER NOT NULL, applied_utc TEXT NOT NULL);"
         "INSERT INTO schema_version VALUES (1, '2026-01-01T00:00:00.000Z');"
         "CREATE TABLE counters (scope TEXT PRIMARY KEY, last " +
         bigint +
         " NOT NULL);"
         "CREATE TABLE attempts (id " +
         key +
         ", serial TEXT NOT NULL UNIQUE, station TEXT NOT NULL, started_utc TEXT NOT NULL, "
         "finished_utc TEXT NOT NULL DEFAULT '', device_instance " +
         bigint +
         " NOT NULL, chip TEXT NOT NULL, before_hex TEXT NOT NULL, after_hex TEXT NOT NULL DEFAULT "
         "'', result TEXT NOT NULL, error TEXT NOT NULL DEFAULT '');"
         "CREATE INDEX attempts_by_station ON attempts (station, result);"
         "CREATE INDEX attempts_by_time ON attempts (started_utc);"
         "INSERT INTO counters VALUES ('V{SEQ:3}', 1);"
         "INSERT INTO attempts (serial, station, started_utc, finished_utc, device_instance, chip, "
         "before_hex, after_hex, result) VALUES ('V001', 'old', '2026-01-02T03:04:05.006Z', "
         "'2026-01-02T03:04:06.000Z', 7, 'KL800', 'AA', 'BB', 'verified');";
}

// The order of steps matters: the old tables are made by raw SQL, then read through a read-only
// store while they are still version 1, and only then opened for writing. Opened for writing
// first, the trail would no longer show that a reader copes with the old layout.
TEST_P(OrderStoreTest, AVersionOneTrailMigratesInPlaceAndKeepsItsRows) {
  if (GetParam() == test::Database::Sqlite)
    std::filesystem::create_directories(std::filesystem::path(url_).parent_path());
  // The script leaves the counter of V{SEQ:3} at 1 and one verified row with the serial V001,
  // which the checks below build on.
  ASSERT_TRUE(ExecRaw(VersionOneSql(GetParam())));
  {
    // Read-only, the old trail is read as it is, its new columns empty.
    std::unique_ptr<AuditStore> reader;
    std::string error;
    ASSERT_TRUE(OpenAuditStore(url_, {.readOnly = true}, reader, error)) << error;
    // The filter names a column that version 1 does not have, so the old row must count as one
    // with an empty order.
    const auto rows = All(*reader, {.order = ""});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].serial, "V001");
  }
  auto store = Open();
  ASSERT_TRUE(store);
  std::vector<Attempt> rows = All(*store);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].serial, "V001");
  EXPECT_EQ(rows[0].station, "old");
  EXPECT_EQ(rows[0].deviceInstance, 7u);
  EXPECT_EQ(rows[0].afterHex, "BB");
  EXPECT_EQ(rows[0].result, AttemptResult::Verified);
  EXPECT_EQ(rows[0].order, "");
  EXPECT_EQ(rows[0].operatorName, "");

  // The counter carries on, and the new columns are recorded.
  BeginOrder(*store, "PO-1", std::nullopt);
  Allocation a;
  std::string error;
  ASSERT_TRUE(store->Allocate(Pattern("V{SEQ:3}"), Start("new", 8, "PO-1"), a, error)) << error;
  // The migrated counter stood at 1, so the next serial is V002; a counter started afresh would
  // run into V001, which the trail already holds.
  EXPECT_EQ(a.serial, "V002");
  rows = All(*store, {.order = "PO-1"});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].templateName, "board.json");
  EXPECT_EQ(rows[0].templateSha256, kSha);
  EXPECT_EQ(rows[0].operatorName, "ana");
  EXPECT_EQ(rows[0].programVersion, "1.1.0");
  // Read past the store, so that the check rests on the table itself. It takes the highest
  // version, whatever earlier rows the table keeps.
  EXPECT_EQ(ScalarRaw("SELECT max(version) FROM schema_version"), std::to_string(kSchemaVersion));
}

// Four attempts an hour apart give each filter something to leave out: F0001 (order A, instance 1,
// verified), F0002 (A, instance 2, failed), F0003 (B, instance 1, verified) and F0004 (no order,
// instance 3, still open).
TEST_P(OrderStoreTest, QueryFiltersByOrderResultUntilAndInstance) {
  auto store = Open();
  ASSERT_TRUE(store);
  BeginOrder(*store, "A", std::nullopt);
  BeginOrder(*store, "B", std::nullopt);
  const SerialPattern pattern = Pattern("F{SEQ:4}");
  std::string error;
  std::vector<Allocation> a(4);
  ASSERT_TRUE(store->Allocate(pattern, Start("s", 1, "A", kMorning), a[0], error)) << error;
  ASSERT_TRUE(store->Allocate(pattern, Start("s", 2, "A", kMorning + hours{1}), a[1], error));
  ASSERT_TRUE(store->Allocate(pattern, Start("s", 1, "B", kMorning + hours{2}), a[2], error));
  ASSERT_TRUE(store->Allocate(pattern, Start("s", 3, "", kMorning + hours{3}), a[3], error));
  ASSERT_TRUE(store->Finish(a[0].attemptId, AttemptResult::Verified, "", "", kMorning, error));
  ASSERT_TRUE(store->Finish(a[1].attemptId, AttemptResult::WriteFailed, "", "x", kMorning, error));
  ASSERT_TRUE(store->Finish(a[2].attemptId, AttemptResult::Verified, "", "", kMorning, error));

  const auto serials = [&](const AuditQuery& q) {
    std::vector<std::string> out;
    for (const Attempt& r : All(*store, q)) out.push_back(r.serial);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(serials({.order = "A"}), (V{"F0001", "F0002"}));
  // An empty order is a filter of its own and selects the rows without one. Leaving the field
  // unset does not filter by order, as the next query shows by returning rows of both A and B.
  EXPECT_EQ(serials({.order = ""}), (V{"F0004"}));
  EXPECT_EQ(serials({.result = AttemptResult::Verified}), (V{"F0001", "F0003"}));
  EXPECT_EQ(serials({.result = AttemptResult::Started}), (V{"F0004"}));
  // Until is exclusive, so that since T and until T split the trail.
  EXPECT_EQ(serials({.untilUtc = UtcText(kMorning + hours{1})}), (V{"F0001"}));
  // Since is inclusive: from one hour to three hours after the start gives F0002, which lies on
  // the lower bound, but not F0004, which lies on the upper.
  EXPECT_EQ(
      serials({.sinceUtc = UtcText(kMorning + hours{1}), .untilUtc = UtcText(kMorning + hours{3})}),
      (V{"F0002", "F0003"}));
  EXPECT_EQ(serials({.instance = 1}), (V{"F0001", "F0003"}));
  EXPECT_EQ(serials({.order = "A", .result = AttemptResult::Verified, .instance = 1}),
            (V{"F0001"}));
  // The largest unsigned 32-bit number must be compared as it is; no attempt has it, so nothing
  // matches.
  EXPECT_EQ(serials({.instance = 4294967295u}), V{});
  // The name must be compared as plain text. Pasted into the SQL, its quote would end the name and
  // the rest would match every row.
  EXPECT_EQ(serials({.order = "A' OR '1'='1"}), V{});

  // An order without a count is counted from the trail.
  OrderProgress progress;
  // Order A has one verified and one failed attempt, and the failed one counts neither as verified
  // nor as open.
  ASSERT_TRUE(store->GetOrderProgress("A", progress, error)) << error;
  EXPECT_EQ(progress.verified, 1u);
  EXPECT_EQ(progress.open, 0u);
  // Asking about an unknown order is no error; its progress is simply zero.
  ASSERT_TRUE(store->GetOrderProgress("never begun", progress, error)) << error;
  EXPECT_EQ(progress.verified, 0u);
}

// Two stores on one database play two stations. The first BeginOrder records the order and later
// ones join it, getting the recorded order back, which the equal creation time shows. Joining
// needs the same template hash and either the same count or none.
TEST_P(OrderStoreTest, AnOrderIsTheSameOnEveryStationOrRefusedSayingWhatDiffers) {
  auto store = Open();
  auto other = Open();
  ASSERT_TRUE(store && other);
  Order recorded;
  std::string error;
  ASSERT_TRUE(store->BeginOrder({"PO-7", 10, kSha}, recorded, error)) << error;
  EXPECT_NE(recorded.createdUtc, "");
  Order again;
  ASSERT_TRUE(other->BeginOrder({"PO-7", 10, kSha}, again, error)) << error;
  EXPECT_EQ(again.createdUtc, recorded.createdUtc);
  EXPECT_EQ(again.count, std::optional<std::uint64_t>(10));

  EXPECT_FALSE(other->BeginOrder({"PO-7", 10, std::string(64, 'b')}, again, error));
  EXPECT_THAT(error, HasSubstr("another template (SHA-256 " + kSha));
  EXPECT_FALSE(other->BeginOrder({"PO-7", 11, kSha}, again, error));
  EXPECT_THAT(error, HasSubstr("with 10, not 11"));
  // A station that gives no count joins the order with its count.
  ASSERT_TRUE(other->BeginOrder({"PO-7", std::nullopt, kSha}, again, error)) << error;
  EXPECT_EQ(again.count, std::optional<std::uint64_t>(10));
  ASSERT_TRUE(store->BeginOrder({"PO-open", std::nullopt, kSha}, recorded, error)) << error;
  // Leaving out the count works in one direction only: a station may join without giving it, but
  // may not add one to an order that was begun without.
  EXPECT_FALSE(other->BeginOrder({"PO-open", 5, kSha}, again, error));
  EXPECT_THAT(error, HasSubstr("with no count, not 5"));

  // An attempt may name only an order that was begun.
  Allocation a;
  EXPECT_FALSE(store->Allocate(Pattern("U{SEQ:3}"), Start("s", 1, "PO-8"), a, error));
  EXPECT_THAT(error, HasSubstr("order \"PO-8\" has not been begun"));
  // The refused allocation must leave no row in the trail.
  EXPECT_TRUE(All(*store).empty());
}

// Four threads, each with a store of its own, compete for 12 places. Verified boards keep their
// place and failed ones give it back, so the stations allocate more than 12 times in all, yet
// exactly 12 boards may end up verified.
TEST_P(OrderStoreTest, ACountHoldsAcrossStationsAllocatingAtOnce) {
  constexpr std::uint64_t kCount = 12;
  {
    auto first = Open();
    ASSERT_TRUE(first);
    BeginOrder(*first, "PO-9", kCount);
  }
  const SerialPattern pattern = Pattern("C{SEQ:5}");
  std::atomic<int> refusedComplete{0}, otherFailures{0};
  std::vector<std::thread> stations;
  for (int s = 0; s < 4; ++s) {
    stations.emplace_back([&, s] {
      auto store = Open();
      // A store that does not open is not counted as a failure here, but it shows below, where all
      // four stations must have been refused as complete.
      if (!store) return;
      // Each station fails every third board, which frees its place for another.
      for (int board = 0;; ++board) {
        Allocation a;
        std::string error;
        if (!store->Allocate(pattern, Start("st" + std::to_string(s), 100u + board, "PO-9"), a,
                             error)) {
          if (a.refusal == AllocationRefusal::OrderComplete)
            ++refusedComplete;
          else
            ++otherFailures;
          // A station may be refused while others still hold open places, and stops for good. No
          // place is lost by that: whoever holds an open attempt comes round again after finishing
          // it and can take the place its failed board freed. The last station to be refused
          // therefore leaves 12 verified and none open.
          return;
        }
        const AttemptResult result =
            board % 3 == 2 ? AttemptResult::WriteFailed : AttemptResult::Verified;
        if (!store->Finish(a.attemptId, result, "", "", Clock::now(), error)) ++otherFailures;
      }
    });
  }
  for (std::thread& t : stations) t.join();
  EXPECT_EQ(otherFailures.load(), 0);
  EXPECT_EQ(refusedComplete.load(), 4);
  auto store = Open();
  ASSERT_TRUE(store);
  EXPECT_EQ(All(*store, {.order = "PO-9", .result = AttemptResult::Verified}).size(), kCount);
  OrderProgress progress;
  std::string error;
  ASSERT_TRUE(store->GetOrderProgress("PO-9", progress, error)) << error;
  EXPECT_EQ(progress.verified, kCount);
  EXPECT_EQ(progress.open, 0u);
}

// With a count of 2, the open attempts a and b hold both places, so c is refused although nothing
// is verified yet. Ending b with a mismatch frees one place, which c then takes. Once a and c are
// verified the order is full, and the error speaks of a complete order instead of boards in
// progress.
TEST_P(OrderStoreTest, AnOpenAttemptHoldsItsPlaceUntilItEnds) {
  auto store = Open();
  ASSERT_TRUE(store);
  BeginOrder(*store, "PO-2", 2);
  const SerialPattern pattern = Pattern("P{SEQ:3}");
  std::string error;
  Allocation a, b, c;
  ASSERT_TRUE(store->Allocate(pattern, Start("s", 1, "PO-2"), a, error)) << error;
  ASSERT_TRUE(store->Allocate(pattern, Start("s", 2, "PO-2"), b, error)) << error;
  EXPECT_FALSE(store->Allocate(pattern, Start("s", 3, "PO-2"), c, error));
  EXPECT_EQ(c.refusal, AllocationRefusal::OrderComplete);
  EXPECT_THAT(error, HasSubstr("0 verified and 2 still in progress"));
  ASSERT_TRUE(
      store->Finish(b.attemptId, AttemptResult::VerificationMismatch, "", "", kMorning, error));
  ASSERT_TRUE(store->Allocate(pattern, Start("s", 3, "PO-2"), c, error)) << error;
  ASSERT_TRUE(store->Finish(a.attemptId, AttemptResult::Verified, "", "", kMorning, error));
  ASSERT_TRUE(store->Finish(c.attemptId, AttemptResult::Verified, "", "", kMorning, error));
  Allocation d;
  EXPECT_FALSE(store->Allocate(pattern, Start("s", 4, "PO-2"), d, error));
  EXPECT_THAT(error, HasSubstr("order \"PO-2\" is complete: 2 of 2 boards verified"));
  // Another order, or none, is not held back.
  EXPECT_TRUE(store->Allocate(pattern, Start("s", 4), d, error)) << error;
}

// A store closed without Finish plays a station that crashed: its attempt K001 stays open and
// holds the order's only place. Another station cannot get that place until the crashed one begins
// again under its own name, which closes what it had left open.
TEST_P(OrderStoreTest, AnAttemptLeftOpenGivesItsPlaceBackWhenItsStationMarksItInterrupted) {
  const SerialPattern pattern = Pattern("K{SEQ:3}");
  std::string error;
  StationStart start;
  {
    auto crashed = Open();
    ASSERT_TRUE(crashed);
    BeginOrder(*crashed, "PO-K", 1);
    ASSERT_TRUE(crashed->BeginStation("east", nullptr, start, error)) << error;
    Allocation a;
    ASSERT_TRUE(crashed->Allocate(pattern, Start("east", 1, "PO-K"), a, error)) << error;
  }
  auto store = Open();
  ASSERT_TRUE(store);
  Allocation b;
  EXPECT_FALSE(store->Allocate(pattern, Start("west", 2, "PO-K"), b, error));
  EXPECT_EQ(b.refusal, AllocationRefusal::OrderComplete);
  ASSERT_TRUE(store->BeginStation("east", nullptr, start, error)) << error;
  EXPECT_EQ(start.interrupted, 1u);
  ASSERT_TRUE(store->Allocate(pattern, Start("west", 2, "PO-K"), b, error)) << error;
  // Not K001, because the interrupted attempt keeps its serial, and not K003, because the refused
  // try above took none.
  EXPECT_EQ(b.serial, "K002");
}

// Two digits give the serials 01 to 99, so a fresh counter has 99 left and three allocations leave
// 96. The attempts are never finished: a serial is used up when it is allocated, whatever becomes
// of the board.
TEST_P(OrderStoreTest, CounterRemainingIsWhatThePatternCanStillGive) {
  auto store = Open();
  ASSERT_TRUE(store);
  const SerialPattern pattern = Pattern("R{YYMMDD}{SEQ:2}");
  // This has to be the day of the attempts' start time, since the pattern contains the date and
  // each day has a counter of its own.
  const year_month_day day{floor<days>(kMorning)};
  std::uint64_t left = 0;
  std::string error;
  ASSERT_TRUE(store->CounterRemaining(pattern, day, left, error)) << error;
  EXPECT_EQ(left, 99u);
  Allocation a;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store->Allocate(pattern, Start("s", 1), a, error));
  ASSERT_TRUE(store->CounterRemaining(pattern, day, left, error));
  EXPECT_EQ(left, 96u);
  ASSERT_TRUE(store->CounterRemaining(pattern, year_month_day{floor<days>(kMorning + days{1})},
                                      left, error));
  EXPECT_EQ(left, 99u) << "the next day's counter starts again";
}

// A list of four serials is shared by two stations. It is deliberately unsorted, so that the first
// serial given, CU0010, tells the list's order from alphabetical order.
TEST_P(OrderStoreTest, AListsSerialsAreEachUsedOnceAcrossStations) {
  auto first = Open();
  auto second = Open();
  ASSERT_TRUE(first && second);
  const std::vector<std::string> list{"CU0010", "CU0003", "CU0007", "CU0001"};
  SerialListImport imported;
  std::string error;
  ASSERT_TRUE(first->ImportSerialList("acme.txt", list, imported, error)) << error;
  EXPECT_FALSE(imported.alreadyImported);
  EXPECT_EQ(imported.size, 4u);
  EXPECT_EQ(imported.unused, 4u);

  Allocation a;
  ASSERT_TRUE(first->AllocateFromList(imported.listId, Start("one", 1), a, error)) << error;
  EXPECT_EQ(a.serial, "CU0010") << "in the list's order";

  // The same list again, from another station, changes nothing.
  SerialListImport again;
  // The list is recognized by its serials, not by its name, which differs here. One serial is gone
  // already, so 3 of the 4 are unused.
  ASSERT_TRUE(second->ImportSerialList("acme-copy.txt", list, again, error)) << error;
  EXPECT_TRUE(again.alreadyImported);
  EXPECT_EQ(again.listId, imported.listId);
  EXPECT_EQ(again.unused, 3u);

  std::set<std::string> issued{a.serial};
  for (int i = 0; i < 3; ++i) {
    // The two stations take turns, so a serial handed out twice would show in the set.
    AuditStore& store = i % 2 ? *first : *second;
    ASSERT_TRUE(store.AllocateFromList(imported.listId, Start("any", 2), a, error)) << error;
    EXPECT_TRUE(issued.insert(a.serial).second) << a.serial;
    ASSERT_TRUE(store.Finish(a.attemptId, AttemptResult::Verified, "", "", kMorning, error));
  }
  EXPECT_EQ(issued, std::set<std::string>(list.begin(), list.end()));
  // The fifth request finds the list used up. The error gives the name of the first import, and
  // the refusal adds no row, which leaves four in the trail.
  EXPECT_FALSE(second->AllocateFromList(imported.listId, Start("any", 3), a, error));
  EXPECT_THAT(error, HasSubstr("every serial of the list \"acme.txt\""));
  EXPECT_EQ(All(*first).size(), 4u);
}

// Four stations import the same 200 serials at the same time. Exactly one may find the list new;
// the others must succeed too and be told that it was already there, not fail on serials that the
// first one has just stored.
TEST_P(OrderStoreTest, StationsImportingOneListAtOnceAllStartAndItIsKeptOnce) {
  std::vector<std::string> list;
  for (int i = 0; i < 200; ++i) list.push_back("AT" + std::to_string(1000 + i));
  std::atomic<int> fresh{0}, failed{0};
  std::vector<std::thread> stations;
  for (int s = 0; s < 4; ++s) {
    stations.emplace_back([&] {
      auto store = Open();
      SerialListImport imported;
      std::string error;
      if (!store || !store->ImportSerialList("at.txt", list, imported, error)) {
        ADD_FAILURE() << error;
        ++failed;
      } else if (!imported.alreadyImported) {
        ++fresh;
      }
    });
  }
  for (std::thread& t : stations) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(fresh.load(), 1);
}

// A list is refused as a whole if one of its serials was issued before or is on another list, and
// the error names the serial and who has it.
TEST_P(OrderStoreTest, AListThatConflictsWithAnIssuedOrListedSerialIsRefused) {
  auto store = Open();
  ASSERT_TRUE(store);
  std::string error;
  Allocation a;
  ASSERT_TRUE(store->Allocate(Pattern("CU{SEQ:4}"), Start("pat", 1), a, error)) << error;
  ASSERT_EQ(a.serial, "CU0001");
  SerialListImport imported;
  // The good serial CU0100 comes before the conflicting one, so an import that stopped halfway
  // would leave it behind. The import of CU0100 alone at the end shows that it did not.
  EXPECT_FALSE(store->ImportSerialList("b.txt", {"CU0100", "CU0001"}, imported, error));
  EXPECT_THAT(error, HasSubstr("its serial CU0001 was issued already (by station \"pat\")"));

  ASSERT_TRUE(store->ImportSerialList("c.txt", {"CU0002", "CU0003"}, imported, error)) << error;
  SerialListImport overlapping;
  EXPECT_FALSE(store->ImportSerialList("d.txt", {"CU0004", "CU0003"}, overlapping, error));
  EXPECT_THAT(error, HasSubstr("its serial CU0003 is on the list \"c.txt\""));

  // A pattern steps over what a list holds, and a refused list left nothing behind.
  ASSERT_TRUE(store->Allocate(Pattern("CU{SEQ:4}"), Start("pat", 1), a, error)) << error;
  // The counter stood at 1, and CU0002 and CU0003 are on the list c.txt, so the pattern goes on at
  // CU0004. That serial was also on the refused d.txt, which must not hold it.
  EXPECT_EQ(a.serial, "CU0004");
  EXPECT_TRUE(store->ImportSerialList("e.txt", {"CU0100"}, imported, error)) << error;
}

// The order has one place and the list two serials, so the second request is refused for the
// order's sake while L2 is still there to give.
TEST_P(OrderStoreTest, AListsAllocationTakesTheOrdersPlaceToo) {
  auto store = Open();
  ASSERT_TRUE(store);
  BeginOrder(*store, "PO-L", 1);
  SerialListImport imported;
  std::string error;
  ASSERT_TRUE(store->ImportSerialList("l.txt", {"L1", "L2"}, imported, error)) << error;
  Allocation a;
  ASSERT_TRUE(store->AllocateFromList(imported.listId, Start("s", 1, "PO-L"), a, error)) << error;
  Allocation b;
  EXPECT_FALSE(store->AllocateFromList(imported.listId, Start("s", 2, "PO-L"), b, error));
  EXPECT_EQ(b.refusal, AllocationRefusal::OrderComplete);
  // Importing the same list again changes nothing and serves here to read how many serials are
  // unused: L1 is gone and L2 remains.
  ASSERT_TRUE(store->ImportSerialList("l.txt", {"L1", "L2"}, imported, error));
  EXPECT_EQ(imported.unused, 1u) << "a refused place takes no serial of the list";
}

// Runs every test above once per database; DatabaseName makes the test names end in Sqlite or
// Postgres instead of an index.
INSTANTIATE_TEST_SUITE_P(Databases, OrderStoreTest,
                         ::testing::Values(test::Database::Sqlite, test::Database::Postgres),
                         test::DatabaseName);

}  // namespace
}  // namespace kl80x::production
