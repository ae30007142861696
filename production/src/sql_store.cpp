// SPDX-License-Identifier: MIT
// The store algorithm, its schema and migrations, written once over the SQL seam: serial
// allocation under the counter row's lock, the trail's rows, and the claim of a station.
#include <charconv>
#include <mutex>

#include "kl80x/production/text.h"
#include "sql.h"
#include "stores.h"

namespace kl80x::production::detail {
namespace {

// Migration i brings the schema to version i + 1. {key} and {bigint} are the dialect's words.
constexpr const char* kMigrations[] = {
    R"sql(
CREATE TABLE counters (
  scope TEXT PRIMARY KEY,
  last {bigint} NOT NULL
);
CREATE TABLE attempts (
  id {key},
  serial TEXT NOT NULL UNIQUE,
  station TEXT NOT NULL,
  started_utc TEXT NOT NULL,
  finished_utc TEXT NOT NULL DEFAULT '',
  device_instance {bigint} NOT NULL,
  chip TEXT NOT NULL,
  before_hex TEXT NOT NULL,
  after_hex TEXT NOT NULL DEFAULT '',
  result TEXT NOT NULL,
  error TEXT NOT NULL DEFAULT ''
);
CREATE INDEX attempts_by_station ON attempts (station, result);
CREATE INDEX attempts_by_time ON attempts (started_utc);
)sql",
};
static_assert(std::size(kMigrations) == kSchemaVersion);

std::string Replace(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t p = text.find(from); p != std::string::npos; p = text.find(from, p + to.size()))
    text.replace(p, from.size(), to);
  return text;
}

std::int64_t ToInt(std::string_view text) {
  std::int64_t v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

std::string Text(AttemptResult result) {
  return std::string(ResultText(result));
}

class SqlStore final : public AuditStore {
 public:
  SqlStore(std::unique_ptr<SqlConnection> db, bool readOnly)
      : db_(std::move(db)), readOnly_(readOnly) {}

  Status Migrate();
  Status CheckTrail();

  bool BeginStation(const std::string& station, std::size_t& interrupted,
                    std::string& error) override {
    std::lock_guard lock(mutex_);
    return Report(BeginStation(station).map([&](std::size_t n) { interrupted = n; }), error);
  }
  bool Allocate(const SerialPattern& pattern, const AttemptStart& start, Allocation& out,
                std::string& error) override {
    std::lock_guard lock(mutex_);
    return Report(Allocate(pattern, start).map([&](Allocation a) { out = std::move(a); }), error);
  }
  bool Finish(std::int64_t attemptId, AttemptResult result, std::string_view afterHex,
              std::string_view errorText, Clock::time_point time, std::string& error) override {
    std::lock_guard lock(mutex_);
    return Report(Finish(attemptId, result, afterHex, errorText, time), error);
  }
  bool Query(const AuditQuery& query, std::vector<Attempt>& out, std::string& error) override {
    std::lock_guard lock(mutex_);
    return Report(Query(query).map([&](std::vector<Attempt> rows) { out = std::move(rows); }),
                  error);
  }

 private:
  static bool Report(const Status& status, std::string& error) {
    if (status) return true;
    error = status.error();
    return false;
  }
  Status Writable() const {
    if (readOnly_) return Failed(db_->Describe("opened read-only; nothing may be changed"));
    return {};
  }

  Result<std::size_t> BeginStation(const std::string& station);
  Result<Allocation> Allocate(const SerialPattern& pattern, const AttemptStart& start);
  Status Finish(std::int64_t attemptId, AttemptResult result, std::string_view afterHex,
                std::string_view errorText, Clock::time_point time);
  Result<std::vector<Attempt>> Query(const AuditQuery& query);

  std::mutex mutex_;  // one transaction at a time on the one connection
  std::unique_ptr<SqlConnection> db_;
  bool readOnly_;
};

constexpr const char* kVersionQuery = "SELECT coalesce(max(version), 0) FROM schema_version";

Status SqlStore::Migrate() {
  auto tx = Transaction::Begin(*db_);
  if (!tx) return Failed(tx.error());
  // Stations starting together take turns here, so each migration runs exactly once.
  if (Status s = db_->LockSchema(); !s) return s;
  if (Status s =
          db_->Execute("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL, "
                       "applied_utc TEXT NOT NULL)");
      !s)
    return s;
  auto current = db_->Query(kVersionQuery, {});
  if (!current) return Failed(current.error());
  const std::int64_t version = ToInt(current->rows.at(0).at(0));
  if (version > kSchemaVersion) return Failed(db_->Describe(NewerSchemaText(version)));
  for (std::int64_t v = version; v < kSchemaVersion; ++v) {
    const std::string script =
        Replace(Replace(kMigrations[v], "{key}", db_->AutoKey()), "{bigint}", db_->BigInt());
    if (Status s = db_->Execute(script); !s) return s;
    auto r = db_->Query("INSERT INTO schema_version (version, applied_utc) VALUES (?1, ?2)",
                        {std::to_string(v + 1), UtcText(Clock::now())});
    if (!r) return Failed(r.error());
  }
  return tx->Commit();
}

Status SqlStore::CheckTrail() {
  // A database without the version table holds no trail: reading it would only invent one.
  auto current = db_->Query(kVersionQuery, {});
  if (!current) return Failed(db_->Describe("holds no production trail (no schema_version table)"));
  const std::int64_t version = ToInt(current->rows.at(0).at(0));
  if (version > kSchemaVersion) return Failed(db_->Describe(NewerSchemaText(version)));
  if (version < 1) return Failed(db_->Describe("holds no production trail (empty schema)"));
  return {};
}

Result<std::size_t> SqlStore::BeginStation(const std::string& station) {
  if (Status s = Writable(); !s) return Failed(s.error());
  if (Status s = db_->ClaimStation(station); !s) return Failed(s.error());
  auto tx = Transaction::Begin(*db_);
  if (!tx) return Failed(tx.error());
  auto r = db_->Query(
      "UPDATE attempts SET result = ?1, error = ?2, finished_utc = ?3 "
      "WHERE station = ?4 AND result = ?5",
      {Text(AttemptResult::Interrupted), std::string(kInterruptedText), UtcText(Clock::now()),
       station, Text(AttemptResult::Started)});
  if (!r) return Failed(r.error());
  if (Status s = tx->Commit(); !s) return Failed(s.error());
  return static_cast<std::size_t>(r->changed);
}

Result<Allocation> SqlStore::Allocate(const SerialPattern& pattern, const AttemptStart& start) {
  if (Status s = Writable(); !s) return Failed(s.error());
  const std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(start.time)};
  const std::string scope = pattern.Scope(date);
  auto tx = Transaction::Begin(*db_);
  if (!tx) return Failed(tx.error());
  if (auto r = db_->Query(
          "INSERT INTO counters (scope, last) VALUES (?1, 0) ON CONFLICT (scope) DO NOTHING",
          {scope});
      !r)
    return Failed(r.error());
  auto counter = db_->Query(
      "SELECT last FROM counters WHERE scope = ?1" + std::string(db_->ForUpdate()), {scope});
  if (!counter) return Failed(counter.error());
  std::uint64_t next = static_cast<std::uint64_t>(ToInt(counter->rows.at(0).at(0)));
  const std::string started = UtcText(start.time);
  Allocation out;
  bool taken = false;
  for (int tries = 0; tries < kMaxSkippedSerials && next < pattern.MaxSequence(); ++tries) {
    ++next;
    out.serial = pattern.Format(next, date);
    auto r = db_->Query(
        "INSERT INTO attempts (serial, station, started_utc, device_instance, chip, before_hex, "
        "result) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (serial) DO NOTHING RETURNING id",
        {out.serial, start.station, started, std::to_string(start.deviceInstance), start.chip,
         start.beforeHex, Text(AttemptResult::Started)});
    if (!r) return Failed(r.error());
    if (r->rows.size() == 1) {
      out.attemptId = ToInt(r->rows[0].at(0));
      taken = true;
      break;
    }
  }
  if (!taken) return Failed(ExhaustedText(pattern, scope));
  if (auto r = db_->Query("UPDATE counters SET last = ?2 WHERE scope = ?1",
                          {scope, std::to_string(next)});
      !r)
    return Failed(r.error());
  if (Status s = tx->Commit(); !s) return Failed(s.error());
  return out;
}

Status SqlStore::Finish(std::int64_t attemptId, AttemptResult result, std::string_view afterHex,
                        std::string_view errorText, Clock::time_point time) {
  if (Status s = Writable(); !s) return s;
  auto tx = Transaction::Begin(*db_);
  if (!tx) return Failed(tx.error());
  auto r = db_->Query(
      "UPDATE attempts SET result = ?1, after_hex = ?2, error = ?3, finished_utc = ?4 "
      "WHERE id = ?5 AND result = ?6",
      {Text(result), std::string(afterHex), OneLine(errorText), UtcText(time),
       std::to_string(attemptId), Text(AttemptResult::Started)});
  if (!r) return Failed(r.error());
  if (r->changed != 1) return Failed(NotOpenText(attemptId));
  return tx->Commit();
}

Result<std::vector<Attempt>> SqlStore::Query(const AuditQuery& query) {
  auto r =
      db_->Query(AttemptQuerySql([](int n) { return "CAST(?" + std::to_string(n) + " AS TEXT)"; }),
                 {query.serial, query.sinceUtc, query.station});
  if (!r) return Failed(r.error());
  std::vector<Attempt> out;
  out.reserve(r->rows.size());
  for (const auto& row : r->rows)
    out.push_back(AttemptFromColumns([&](int column) { return row.at(column); }));
  return out;
}

}  // namespace

Result<std::unique_ptr<AuditStore>> OpenSqlStore(std::unique_ptr<SqlConnection> connection,
                                                 bool readOnly) {
  auto store = std::make_unique<SqlStore>(std::move(connection), readOnly);
  if (Status s = readOnly ? store->CheckTrail() : store->Migrate(); !s) return Failed(s.error());
  return std::unique_ptr<AuditStore>(std::move(store));
}

}  // namespace kl80x::production::detail
