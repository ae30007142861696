// SPDX-License-Identifier: MIT
// The dashboard's JSON on a trail of 100,000 attempts (8 stations, 64 bridges each, 20 orders of
// 5,000 attempts), as the server builds it when its short cache runs out: the line, one order's
// page, and the summary of the whole trail.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <cstdio>
#include <memory>
#include <string>

#include "kl80x/dashboard/views.h"
#include "kl80x/production/audit_store.h"
#include "kl80x/production/trail_queries.h"
#include "kl80x/test/postgres_server.h"
#include "kl80x/test/temp_dir.h"

namespace {

namespace prod = kl80x::production;
namespace dash = kl80x::dashboard;

// Times the same JSON building over SQLite and PostgreSQL. Each BM_ function takes its database
// from SqliteTrail or PostgresTrail, which fill it on first use and keep it for the whole process,
// and hands it to LineJson or OrderJson. Those open one reader before the timed loop, so an
// iteration covers the queries and the serialising but neither the fill nor the connection. Both
// fills derive each column from the row number i, so the two databases hold matching rows.
constexpr int kAttempts = 100000;
// By the fill's rules these 5,000 rows hold 125 failed writes (i % 40), 51 mismatches (i % 97,
// less 38,800, which both rules match) and 4,824 verified.
constexpr const char* kOrder = "WO-7";  // attempts 35,000 to 39,999

// Creates the store's schema at `url`: the benchmark reads the tables the stations write.
bool CreateSchema(const std::string& url, std::string& error) {
  // The store is dropped on return, so its connection is gone before the fill opens its own.
  std::unique_ptr<prod::AuditStore> store;
  return prod::OpenAuditStore(url, store, error);
}

bool FillSqlite(const std::string& path, std::string& error) {
  if (!CreateSchema(path, error)) return false;
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  // Station i % 8 and instance (i / 8) % 64 give each station its own run through 64 instances.
  // Times advance one second per row: i = 100,000 starts on the 11th at 03:46:40. The last ten
  // rows stay 'started' with no finish time. Row 100,000 alone falls in WO-20, which is why the
  // orders run from 0 to 20.
  const char* sql = R"sql(
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000)
INSERT INTO attempts (serial, station, started_utc, finished_utc, device_instance, chip,
  before_hex, after_hex, result, error, order_name, operator_name)
SELECT printf('B%012d', i), 'station-' || (i % 8),
  printf('2026-12-%02dT%02d:%02d:%02d.000Z', 10 + i / 86400, (i / 3600) % 24, (i / 60) % 60, i % 60),
  CASE WHEN i > 99990 THEN '' ELSE
    printf('2026-12-%02dT%02d:%02d:%02d.500Z', 10 + i / 86400, (i / 3600) % 24, (i / 60) % 60, i % 60) END,
  1000 + (i / 8) % 64, 'KL801', hex(zeroblob(152)), hex(zeroblob(152)),
  CASE WHEN i > 99990 THEN 'started' WHEN i % 40 = 0 THEN 'write failed'
       WHEN i % 97 = 0 THEN 'verification mismatch' ELSE 'verified' END, '',
  'WO-' || (i / 5000), 'operator-' || (i % 3)
FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 20)
INSERT INTO orders (name, board_count, template_sha256, created_utc)
SELECT 'WO-' || i, 5000, hex(zeroblob(32)), '2026-12-10T00:00:00.000Z' FROM n;
ANALYZE;
)sql";
  char* message = nullptr;
  const bool ok = sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK;
  // The text must be copied before sqlite3_free releases it; freeing null does nothing.
  if (!ok) error = message ? message : "insert failed";
  sqlite3_free(message);
  sqlite3_close(db);
  return ok;
}

bool FillPostgres(const std::string& url, std::string& error) {
  if (!CreateSchema(url, error)) return false;
  PGconn* conn = PQconnectdb(url.c_str());
  const char* sql = R"sql(
INSERT INTO attempts (serial, station, started_utc, finished_utc, device_instance, chip,
  before_hex, after_hex, result, error, order_name, operator_name)
SELECT 'B' || lpad(i::text, 12, '0'), 'station-' || (i % 8),
  to_char(timestamp '2026-12-10' + i * interval '1 second', 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"'),
  CASE WHEN i > 99990 THEN '' ELSE
    to_char(timestamp '2026-12-10' + i * interval '1 second' + interval '0.5 second',
            'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"') END,
  1000 + (i / 8) % 64, 'KL801', repeat('0', 304), repeat('0', 304),
  CASE WHEN i > 99990 THEN 'started' WHEN i % 40 = 0 THEN 'write failed'
       WHEN i % 97 = 0 THEN 'verification mismatch' ELSE 'verified' END, '',
  'WO-' || (i / 5000), 'operator-' || (i % 3)
FROM generate_series(1, 100000) AS i;
INSERT INTO orders (name, board_count, template_sha256, created_utc)
SELECT 'WO-' || i, 5000, repeat('0', 64), '2026-12-10T00:00:00.000Z'
FROM generate_series(0, 20) AS i;
)sql";
  PGresult* r = PQexec(conn, sql);
  // PQexec runs the whole string as one transaction and returns the last statement's result, or
  // the failing one's, so a failed second INSERT also undoes the first.
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  if (!ok) error = PQerrorMessage(conn);
  PQclear(r);
  // What autovacuum does on a server that runs for a while: the visibility map lets the counts
  // come from the index alone.
  if (ok) {
    // VACUUM cannot run inside a transaction, so it needs a PQexec of its own. A failure is only
    // printed: the rows are already committed and the benchmark can still run.
    PGresult* vacuum = PQexec(conn, "VACUUM ANALYZE attempts");
    if (PQresultStatus(vacuum) != PGRES_COMMAND_OK)
      std::fprintf(stderr, "VACUUM: %s", PQerrorMessage(conn));
    PQclear(vacuum);
  }
  PQfinish(conn);
  return ok;
}

void LineJson(benchmark::State& state, const std::string& url) {
  std::unique_ptr<prod::TrailReader> reader;
  std::string error;
  if (!prod::OpenTrailReader(url, reader, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::vector<prod::StationSummary> stations;
    if (!reader->Stations(5, stations, error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    const std::string body = dash::BrowserJson(dash::LineJson(stations, true, dash::Clock::now()));
    // Overwritten each time, so the counter reports the size of the last body built.
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

// As the server builds /api/order: the hours, then the yield, of one order or of the whole trail.
void OrderJson(benchmark::State& state, const std::string& url,
               const std::optional<std::string>& name) {
  std::unique_ptr<prod::TrailReader> reader;
  std::string error;
  if (!prod::OpenTrailReader(url, reader, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : state) {
    prod::OrderSummary summary;
    prod::YieldSummary yield;
    // The yield is queried only when the order was found. A false return with no error text is
    // reported as a missing order.
    if (!reader->Order(name, summary, error) || !reader->Yield({.order = name}, yield, error)) {
      state.SkipWithError(error.empty() ? "no such order" : error.c_str());
      break;
    }
    benchmark::DoNotOptimize(dash::BrowserJson(dash::OrderJson(name, yield.total, summary)));
  }
}

const std::string& SqliteTrail() {
  static kl80x::test::TempDir dir;
  static std::string path = dir.Path() + "/trail.sqlite";
  static std::string error;
  // Function-local statics are initialised once, in order, so later repetitions reuse the filled
  // file; dir comes first and is therefore destroyed last.
  static const bool filled = FillSqlite(path, error);
  static const std::string none;
  return filled ? path : none;
}

const std::string& PostgresTrail() {
  static kl80x::test::PostgresServer server;
  static std::string error;
  static std::string url;
  // The chain stops at the first step that fails: start the server, create a database, fill it.
  // url is assigned midway because the fill needs it.
  static const bool filled = server.Start(error, /*durable=*/true) &&
                             !(url = server.NewDatabase(error)).empty() && FillPostgres(url, error);
  static const std::string none;
  return filled ? url : none;
}

void BM_LineJsonSqlite(benchmark::State& state) {
  LineJson(state, SqliteTrail());
}
void BM_LineJsonPostgres(benchmark::State& state) {
  LineJson(state, PostgresTrail());
}
void BM_OrderJsonSqlite(benchmark::State& state) {
  OrderJson(state, SqliteTrail(), kOrder);
}
void BM_OrderJsonPostgres(benchmark::State& state) {
  OrderJson(state, PostgresTrail(), kOrder);
}
void BM_WholeTrailJsonSqlite(benchmark::State& state) {
  // With no name, the same queries cover all 100,000 attempts instead of 5,000.
  OrderJson(state, SqliteTrail(), std::nullopt);
}
void BM_WholeTrailJsonPostgres(benchmark::State& state) {
  OrderJson(state, PostgresTrail(), std::nullopt);
}

BENCHMARK(BM_LineJsonSqlite)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_LineJsonPostgres)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_OrderJsonSqlite)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_OrderJsonPostgres)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_WholeTrailJsonSqlite)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_WholeTrailJsonPostgres)->Unit(benchmark::kMillisecond)->Repetitions(5);

}  // namespace

// Because the trails are filled on first use, a run filtered to the SQLite benchmarks never starts
// a PostgreSQL server.
BENCHMARK_MAIN();
