// SPDX-License-Identifier: MIT
// The trail's read-only queries on both databases: the summaries agree with what the store
// wrote, and the connection they run on cannot change the trail.
#include "kl80x/production/trail_queries.h"

#include <gtest/gtest.h>

#include "database_fixture.h"
#include "kl80x/production/audit_store.h"
#include "trail_db.h"

namespace kl80x::production {
namespace {

class TrailQueriesTest : public test::DatabaseTest {
 protected:
  // Station "a": instance 1 fails, then passes; instance 2 passes. Station "b": instance 1
  // passes, instance 3 is still being programmed.
  void SetUp() override {
    test::DatabaseTest::SetUp();
    ASSERT_FALSE(url_.empty());
    std::unique_ptr<AuditStore> store;
    std::string error;
    ASSERT_TRUE(OpenAuditStore(url_, store, error)) << error;
    SerialPattern pattern;
    ASSERT_TRUE(SerialPattern::Parse("Q{SEQ:04}", pattern, error)) << error;
    const struct {
      const char* station;
      std::uint32_t instance;
      std::optional<AttemptResult> result;
    } attempts[] = {
        {"a", 1, AttemptResult::WriteFailed},
        {"a", 1, AttemptResult::Verified},
        {"a", 2, AttemptResult::Verified},
        {"b", 1, AttemptResult::Verified},
        {"b", 3, std::nullopt},
    };
    for (const auto& a : attempts) {
      Allocation out;
      ASSERT_TRUE(store->Allocate(
          pattern, {a.station, a.instance, "KL801", std::string(304, '0'), Clock::now()}, out,
          error))
          << error;
      serials_.push_back(out.serial);
      if (a.result) {
        ASSERT_TRUE(store->Finish(out.attemptId, *a.result, "", "", Clock::now(), error)) << error;
      }
    }
  }
  std::unique_ptr<TrailReader> Reader() {
    std::unique_ptr<TrailReader> reader;
    std::string error;
    EXPECT_TRUE(OpenTrailReader(url_, reader, error)) << error;
    return reader;
  }
  std::vector<std::string> serials_;
};

TEST_P(TrailQueriesTest, StationsAndTheWholeTrailAddUp) {
  auto reader = Reader();
  ASSERT_TRUE(reader);
  std::vector<StationSummary> stations;
  std::string error;
  ASSERT_TRUE(reader->Stations(2, stations, error)) << error;
  ASSERT_EQ(stations.size(), 2u);
  EXPECT_EQ(stations[0].station, "a");
  EXPECT_EQ(stations[0].attempts, 3);
  EXPECT_EQ(stations[0].results["verified"], 2);
  EXPECT_EQ(stations[0].results["write failed"], 1);
  ASSERT_EQ(stations[0].recent.size(), 2u);  // newest first
  EXPECT_EQ(stations[0].recent[0].serial, serials_[2]);
  EXPECT_EQ(stations[0].recent[1].serial, serials_[1]);
  EXPECT_EQ(stations[1].open, 1);
  EXPECT_EQ(stations[1].recent[0].result, "started");

  OrderSummary all;
  ASSERT_TRUE(reader->Order(std::nullopt, all, error)) << error;
  EXPECT_EQ(all.attempts, 5);
  EXPECT_EQ(all.results["verified"], 3);
  ASSERT_EQ(all.hours.size(), 1u);
  EXPECT_EQ(all.hours[0].verified, 3);
  EXPECT_EQ(all.hours[0].failed, 1);
  // This trail records no orders: a named one is not there.
  EXPECT_FALSE(reader->Order(std::string("A-1"), all, error));
  EXPECT_TRUE(error.empty()) << error;
}

// Orders as the stations record them: listed from the attempts' column with the count they were
// begun for; an order begun without attempts yet is there with nothing done; an attempt carries
// its operator, template and program version.
TEST_P(TrailQueriesTest, OrdersWithTheirCountsAndWhoRanThem) {
  std::unique_ptr<AuditStore> store;
  std::string error;
  ASSERT_TRUE(OpenAuditStore(url_, store, error)) << error;
  const std::string sha(64, 'e');
  Order begun;
  ASSERT_TRUE(store->BeginOrder({"A-1", 3, sha}, begun, error)) << error;
  ASSERT_TRUE(store->BeginOrder({"B-2", std::nullopt, sha}, begun, error)) << error;
  SerialPattern pattern;
  ASSERT_TRUE(SerialPattern::Parse("R{SEQ:04}", pattern, error)) << error;
  std::string lastSerial;
  for (const AttemptResult result : {AttemptResult::Verified, AttemptResult::WriteFailed}) {
    AttemptStart start{"c", 9, "KL801", std::string(304, '0'), Clock::now()};
    start.order = "A-1";
    start.templateName = "board.json";
    start.templateSha256 = sha;
    start.operatorName = "ann";
    start.programVersion = "1.2.3";
    Allocation a;
    ASSERT_TRUE(store->Allocate(pattern, start, a, error)) << error;
    ASSERT_TRUE(store->Finish(a.attemptId, result, "", "", Clock::now(), error)) << error;
    lastSerial = a.serial;
  }
  auto reader = Reader();
  ASSERT_TRUE(reader);
  EXPECT_TRUE(reader->Columns().ordersTable);

  std::vector<OrderListing> orders;
  ASSERT_TRUE(reader->Orders(orders, error)) << error;
  ASSERT_EQ(orders.size(), 2u);  // newest first; B-2 has no attempt to list it by
  EXPECT_EQ(orders[0].name, "A-1");
  EXPECT_EQ(orders[0].attempts, 2);
  EXPECT_EQ(orders[0].verified, 1);
  EXPECT_EQ(orders[0].count, 3);
  EXPECT_EQ(orders[1].name, "");  // the fixture's attempts of no order
  EXPECT_EQ(orders[1].attempts, 5);
  EXPECT_FALSE(orders[1].count);

  OrderSummary a1;
  ASSERT_TRUE(reader->Order(std::string("A-1"), a1, error)) << error;
  EXPECT_TRUE(a1.recorded);
  EXPECT_EQ(a1.count, 3);
  EXPECT_EQ(a1.templateSha256, sha);
  EXPECT_FALSE(a1.createdUtc.empty());
  EXPECT_EQ(a1.attempts, 2);
  EXPECT_EQ(a1.results,
            (std::map<std::string, std::int64_t>{{"verified", 1}, {"write failed", 1}}));
  ASSERT_EQ(a1.hours.size(), 1u);
  EXPECT_EQ(a1.hours[0].verified, 1);
  EXPECT_EQ(a1.hours[0].failed, 1);

  OrderSummary b2;
  ASSERT_TRUE(reader->Order(std::string("B-2"), b2, error)) << error;
  EXPECT_TRUE(b2.recorded);
  EXPECT_FALSE(b2.count);
  EXPECT_EQ(b2.attempts, 0);
  EXPECT_FALSE(reader->Order(std::string("C-3"), b2, error));
  EXPECT_TRUE(error.empty()) << error;

  std::vector<StationSummary> stations;
  ASSERT_TRUE(reader->Stations(1, stations, error)) << error;
  ASSERT_EQ(stations.size(), 3u);
  ASSERT_EQ(stations[2].recent.size(), 1u);
  const TrailRow& newest = stations[2].recent[0];
  EXPECT_EQ(newest.serial, lastSerial);
  EXPECT_EQ(newest.order, "A-1");
  EXPECT_EQ(newest.operatorName, "ann");
  EXPECT_EQ(newest.templateName, "board.json");
  EXPECT_EQ(newest.templateSha256, sha);
  EXPECT_EQ(newest.programVersion, "1.2.3");
}

TEST_P(TrailQueriesTest, ABoardBySerialOrInstanceAndASearch) {
  auto reader = Reader();
  ASSERT_TRUE(reader);
  std::vector<TrailRow> rows;
  bool more = true;
  std::string error;
  ASSERT_TRUE(reader->Board({.serial = serials_[1]}, 0, rows, more, error)) << error;
  ASSERT_EQ(rows.size(), 2u);  // both attempts of station a's instance 1
  EXPECT_EQ(rows[0].serial, serials_[0]);
  EXPECT_EQ(rows[0].result, "write failed");
  EXPECT_EQ(rows[0].beforeHex, std::string(304, '0'));
  EXPECT_FALSE(more);

  ASSERT_TRUE(reader->Board({.instance = 1}, 0, rows, more, error)) << error;
  EXPECT_EQ(rows.size(), 3u);
  ASSERT_TRUE(reader->Board({.instance = 1, .station = "b"}, 0, rows, more, error)) << error;
  EXPECT_EQ(rows.size(), 1u);
  ASSERT_TRUE(reader->Board({.serial = "no such"}, 0, rows, more, error)) << error;
  EXPECT_TRUE(rows.empty());
  EXPECT_FALSE(reader->Board({.instance = 1}, 1001, rows, more, error));

  ASSERT_TRUE(reader->Search("Q000", 100, rows, error)) << error;
  EXPECT_EQ(rows.size(), 5u);
  ASSERT_TRUE(reader->Search(serials_[4], 100, rows, error)) << error;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].station, "b");
  ASSERT_TRUE(reader->Search("%", 100, rows, error)) << error;  // no pattern characters
  EXPECT_TRUE(rows.empty());
  EXPECT_FALSE(reader->Search(std::string(kMaxSearchText + 1, 'Q'), 100, rows, error));
}

TEST_P(TrailQueriesTest, TheReadOnlyConnectionCannotChangeTheTrail) {
  std::string error;
  std::unique_ptr<detail::ReadOnlyDatabase> db =
      GetParam() == test::Database::Sqlite
          ? detail::OpenReadOnlySqlite(url_.substr(url_.starts_with("sqlite:") ? 7 : 0), error)
          : detail::OpenReadOnlyPostgres(url_, error);
  ASSERT_TRUE(db) << error;
  for (const char* sql : {"DELETE FROM attempts", "UPDATE attempts SET result = 'verified'",
                          "CREATE TABLE intruder (x TEXT)"}) {
    EXPECT_FALSE(db->Select(
        sql, {}, [](const detail::RowText&) {}, error))
        << sql;
    EXPECT_FALSE(error.empty()) << sql;
  }
  auto reader = Reader();
  ASSERT_TRUE(reader);
  OrderSummary all;
  ASSERT_TRUE(reader->Order(std::nullopt, all, error)) << error;
  EXPECT_EQ(all.attempts, 5);
  EXPECT_EQ(all.results["verified"], 3);
  std::vector<std::string> columns;
  ASSERT_TRUE(db->Columns("intruder", columns, error)) << error;
  EXPECT_TRUE(columns.empty());
}

// The yield per station adds up to the whole; a board whose first attempt is open counts in
// neither part of its yield, and a board verified only on a retry is verified but not first
// pass.
TEST_P(TrailQueriesTest, TheYieldPerStationAddsUpToTheWhole) {
  auto reader = Reader();
  ASSERT_TRUE(reader);
  YieldSummary yield;
  std::string error;
  ASSERT_TRUE(reader->Yield({}, yield, error)) << error;
  ASSERT_EQ(yield.stations.size(), 2u);
  const YieldRow& a = yield.stations[0];
  EXPECT_EQ(a.station, "a");
  EXPECT_EQ(a.attempts, 3);
  EXPECT_EQ(a.verified, 2);
  EXPECT_EQ(a.failed, (std::map<std::string, std::int64_t>{{"write failed", 1}}));
  EXPECT_EQ(a.boards, 2);
  EXPECT_EQ(a.firstPassBoards, 1);
  EXPECT_EQ(a.verifiedBoards, 2);
  EXPECT_EQ(a.FirstPassYield(), 0.5);
  const YieldRow& b = yield.stations[1];
  EXPECT_EQ(b.attempts, 2);
  EXPECT_EQ(b.open, 1);
  EXPECT_EQ(b.boards, 1);  // b/3 is still open
  EXPECT_EQ(b.FirstPassYield(), 1.0);
  EXPECT_TRUE(b.failed.empty());
  EXPECT_EQ(yield.total.attempts, 5);
  EXPECT_EQ(yield.total.boards, 3);
  EXPECT_EQ(yield.total.firstPassBoards, 2);
  EXPECT_EQ(yield.total.verifiedBoards, 3);
  EXPECT_LE(yield.total.firstStartedUtc, a.firstStartedUtc);
  EXPECT_EQ(yield.total.lastFinishedUtc, std::max(a.lastFinishedUtc, b.lastFinishedUtc));
  // Every attempt here is of no order: one order row, the whole; a named order has no rows.
  ASSERT_EQ(yield.orders.size(), 1u);
  EXPECT_EQ(yield.orders[0].order, "");
  EXPECT_EQ(yield.orders[0].boards, yield.total.boards);
  ASSERT_TRUE(reader->Yield({.order = "A-1"}, yield, error)) << error;
  EXPECT_TRUE(yield.stations.empty());
  EXPECT_EQ(yield.total.attempts, 0);
}

// The same bridge in another order is another board; an order's yield is its own boards only,
// and the rows per order add up to the whole as the rows per station do.
TEST_P(TrailQueriesTest, TheYieldPerOrderCountsEachOrdersBoards) {
  std::unique_ptr<AuditStore> store;
  std::string error;
  ASSERT_TRUE(OpenAuditStore(url_, store, error)) << error;
  Order recorded;
  ASSERT_TRUE(store->BeginOrder({"A-1", std::nullopt, std::string(64, 'a'), ""}, recorded, error))
      << error;
  SerialPattern pattern;
  ASSERT_TRUE(SerialPattern::Parse("R{SEQ:04}", pattern, error)) << error;
  const struct {
    const char* station;
    std::uint32_t instance;
    AttemptResult result;
  } attempts[] = {
      {"a", 1, AttemptResult::Verified},              // a/1 again: first pass in A-1
      {"b", 5, AttemptResult::VerificationMismatch},  // b/5: verified only on its retry
      {"b", 5, AttemptResult::Verified},
  };
  for (const auto& a : attempts) {
    AttemptStart start{a.station, a.instance, "KL801", std::string(304, '0'), Clock::now()};
    start.order = "A-1";
    Allocation out;
    ASSERT_TRUE(store->Allocate(pattern, start, out, error)) << error;
    ASSERT_TRUE(store->Finish(out.attemptId, a.result, "", "", Clock::now(), error)) << error;
  }
  auto reader = Reader();
  ASSERT_TRUE(reader);
  YieldSummary yield;
  ASSERT_TRUE(reader->Yield({}, yield, error)) << error;
  ASSERT_EQ(yield.orders.size(), 2u);
  EXPECT_EQ(yield.orders[0].order, "");  // the attempts of no order
  EXPECT_EQ(yield.orders[0].boards, 3);
  const YieldRow& order = yield.orders[1];
  EXPECT_EQ(order.order, "A-1");
  EXPECT_EQ(order.attempts, 3);
  EXPECT_EQ(order.boards, 2);
  EXPECT_EQ(order.firstPassBoards, 1);
  EXPECT_EQ(order.verifiedBoards, 2);
  EXPECT_EQ(order.failed, (std::map<std::string, std::int64_t>{{"verification mismatch", 1}}));
  EXPECT_EQ(yield.stations[0].boards, 3);  // a/1 of no order, a/2, a/1 of A-1
  EXPECT_EQ(yield.total.boards, yield.orders[0].boards + order.boards);
  EXPECT_EQ(yield.total.firstPassBoards, 3);

  ASSERT_TRUE(reader->Yield({.order = "A-1"}, yield, error)) << error;
  ASSERT_EQ(yield.orders.size(), 1u);
  ASSERT_EQ(yield.stations.size(), 2u);
  EXPECT_EQ(yield.stations[0].boards, 1);
  EXPECT_EQ(yield.stations[1].boards, 1);
  EXPECT_EQ(yield.stations[1].firstPassBoards, 0);
  EXPECT_EQ(yield.total.attempts, 3);
  EXPECT_EQ(yield.total.order, "A-1");
  EXPECT_EQ(yield.total.FirstPassYield(), 0.5);
  ASSERT_TRUE(reader->Yield({.order = "no such"}, yield, error)) << error;
  EXPECT_TRUE(yield.orders.empty());
  EXPECT_EQ(yield.total.attempts, 0);
}

// Boards per hour: the boards verified over the span from the first start to the last finish.
TEST(YieldRowTest, BoardsPerHourSpansTheFirstStartToTheLastFinish) {
  const struct {
    const char* first;
    const char* last;
    std::int64_t boards;
    std::optional<double> perHour;
  } cases[] = {
      {"2026-12-19T10:00:00.000Z", "2026-12-19T10:30:00.000Z", 12, 24.0},
      {"2026-12-31T23:00:00.000Z", "2027-01-01T01:00:00.000Z", 3, 1.5},  // over a year's end
      {"2026-12-19T10:00:00.000Z", "2026-12-19T10:00:00.000Z", 1, std::nullopt},  // no span
      {"2026-12-19T10:00:00.000Z", "", 0, std::nullopt},  // nothing finished
      {"2026-12-19T10:00:00.000Z", "2026-02-30T10:00:00.000Z", 1, std::nullopt},  // no such day
  };
  for (const auto& c : cases) {
    YieldRow row;
    row.firstStartedUtc = c.first;
    row.lastFinishedUtc = c.last;
    row.verifiedBoards = c.boards;
    EXPECT_EQ(row.BoardsPerHour(), c.perHour) << c.first << " to " << c.last;
  }
  EXPECT_EQ(YieldRow{}.FirstPassYield(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Databases, TrailQueriesTest,
                         ::testing::Values(test::Database::Sqlite, test::Database::Postgres),
                         test::DatabaseName);

}  // namespace
}  // namespace kl80x::production
