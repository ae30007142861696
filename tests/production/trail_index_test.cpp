// SPDX-License-Identifier: MIT
// The order index of a trail made by schema version 2, migrated in place: it keeps only the
// attempts of an order, and every query by order still finds its rows, on both databases.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "database_fixture.h"
#include "kl80x/production/audit_store.h"

namespace kl80x::production {
namespace {

using ::testing::HasSubstr;

// The tables of schema version 2 as that version's program made them, with an attempt of order
// PO-7 verified, one of it still open and one of no order.
std::string VersionTwoSql(test::Database kind) {
  const bool sqlite = kind == test::Database::Sqlite;
  const std::string key = sqlite ? "INTEGER PRIMARY KEY AUTOINCREMENT" : "BIGSERIAL PRIMARY KEY";
  const std::string bigint = sqlite ? "INTEGER" : "BIGINT";
  return "CREATE TABLE schema_version (version INTEGER NOT NULL, applied_utc TEXT NOT NULL);"
         "INSERT INTO schema_version VALUES (1, '2026-01-01T00:00:00.000Z');"
         "INSERT INTO schema_version VALUES (2, '2026-02-01T00:00:00.000Z');"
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
         "ALTER TABLE attempts ADD COLUMN order_name TEXT NOT NULL DEFAULT '';"
         "ALTER TABLE attempts ADD COLUMN template_name TEXT NOT NULL DEFAULT '';"
         "ALTER TABLE attempts ADD COLUMN template_sha256 TEXT NOT NULL DEFAULT '';"
         "ALTER TABLE attempts ADD COLUMN operator_name TEXT NOT NULL DEFAULT '';"
         "ALTER TABLE attempts ADD COLUMN program_version TEXT NOT NULL DEFAULT '';"
         "CREATE INDEX attempts_by_order ON attempts (order_name, result, finished_utc);"
         "CREATE TABLE orders (name TEXT PRIMARY KEY, board_count " +
         bigint + ", taken " + bigint +
         " NOT NULL DEFAULT 0, template_sha256 TEXT NOT NULL, created_utc TEXT NOT NULL);"
         "CREATE TABLE serial_lists (id TEXT PRIMARY KEY, name TEXT NOT NULL, size " +
         bigint +
         " NOT NULL, imported_utc TEXT NOT NULL);"
         "CREATE TABLE list_serials (serial TEXT PRIMARY KEY, list_id TEXT NOT NULL REFERENCES "
         "serial_lists (id), position " +
         bigint + " NOT NULL, attempt_id " + bigint +
         ");"
         "CREATE INDEX list_serials_free ON list_serials (list_id, attempt_id, position);"
         "INSERT INTO orders VALUES ('PO-7', 10, 2, 'sha', '2026-02-02T00:00:00.000Z');"
         "INSERT INTO counters VALUES ('W{SEQ:3}', 3);"
         "INSERT INTO attempts (serial, station, started_utc, finished_utc, device_instance, chip, "
         "before_hex, after_hex, result, order_name) VALUES "
         "('W001', 'old', '2026-02-02T03:04:05.006Z', '2026-02-02T03:04:06.000Z', 7, 'KL800', "
         "'AA', 'BB', 'verified', 'PO-7'),"
         "('W002', 'old', '2026-02-02T03:05:00.000Z', '', 8, 'KL800', 'AA', '', 'started', "
         "'PO-7'),"
         "('W003', 'old', '2026-02-02T03:06:00.000Z', '2026-02-02T03:06:01.000Z', 9, 'KL800', "
         "'AA', 'CC', 'verified', '');";
}

class TrailIndexTest : public test::DatabaseTest {};

TEST_P(TrailIndexTest, AVersionTwoTrailKeepsOnlyTheAttemptsOfAnOrderInItsOrderIndex) {
  if (GetParam() == test::Database::Sqlite)
    std::filesystem::create_directories(std::filesystem::path(url_).parent_path());
  ASSERT_TRUE(ExecRaw(VersionTwoSql(GetParam())));
  std::unique_ptr<AuditStore> store;
  std::string error;
  ASSERT_TRUE(OpenAuditStore(url_, store, error)) << error;
  EXPECT_EQ(ScalarRaw("SELECT max(version) FROM schema_version"), std::to_string(kSchemaVersion));
  const auto definition =
      ScalarRaw(GetParam() == test::Database::Sqlite
                    ? "SELECT sql FROM sqlite_master WHERE name = 'attempts_by_order'"
                    : "SELECT indexdef FROM pg_indexes WHERE indexname = 'attempts_by_order'");
  ASSERT_TRUE(definition);
  EXPECT_THAT(*definition, HasSubstr("order_name <> ''"));

  // Every query by order finds what it found before.
  const auto serials = [&](const AuditQuery& query) {
    std::vector<Attempt> rows;
    std::string why;
    EXPECT_TRUE(store->Query(query, rows, why)) << why;
    std::vector<std::string> out;
    for (const Attempt& a : rows) out.push_back(a.serial);
    return out;
  };
  EXPECT_EQ(serials({.order = "PO-7"}), (std::vector<std::string>{"W001", "W002"}));
  EXPECT_EQ(serials({.order = "PO-7", .result = AttemptResult::Verified, .instance = 7}),
            std::vector<std::string>{"W001"});
  EXPECT_EQ(serials({.order = ""}), std::vector<std::string>{"W003"});
  OrderProgress progress;
  ASSERT_TRUE(store->GetOrderProgress("PO-7", progress, error)) << error;
  EXPECT_EQ(progress.verified, 1u);
  EXPECT_EQ(progress.open, 1u);

  // A new attempt of the order is found by it, one of no order is not.
  SerialPattern pattern;
  ASSERT_TRUE(SerialPattern::Parse("W{SEQ:3}", pattern, error)) << error;
  AttemptStart start{"new", 11, "KL801", "AA", Clock::now()};
  start.order = "PO-7";
  Allocation a;
  ASSERT_TRUE(store->Allocate(pattern, start, a, error)) << error;
  EXPECT_EQ(a.serial, "W004");
  start.order = "";
  ASSERT_TRUE(store->Allocate(pattern, start, a, error)) << error;
  EXPECT_EQ(serials({.order = "PO-7"}), (std::vector<std::string>{"W001", "W002", "W004"}));
  EXPECT_EQ(serials({.order = ""}), (std::vector<std::string>{"W003", "W005"}));
}

INSTANTIATE_TEST_SUITE_P(Stores, TrailIndexTest,
                         ::testing::Values(test::Database::Sqlite, test::Database::Postgres),
                         test::DatabaseName);

}  // namespace
}  // namespace kl80x::production
