// The single-station store: one SQLite file in WAL mode. Allocation runs in a BEGIN IMMEDIATE
// transaction, so processes sharing the file take turns and never see the same counter value.
#include <sqlite3.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "kl80x/production/text.h"
#include "station_lock.h"
#include "stores.h"

namespace kl80x::production::detail {
namespace {

// Waits this long for another process's transaction before a statement gives up.
constexpr int kBusyTimeoutMs = 30000;

// Migrations in order; migration i brings the schema to version i + 1.
constexpr const char* kMigrations[] = {
    R"sql(
CREATE TABLE counters (
  scope TEXT PRIMARY KEY,
  last INTEGER NOT NULL
);
CREATE TABLE attempts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  serial TEXT NOT NULL UNIQUE,
  station TEXT NOT NULL,
  started_utc TEXT NOT NULL,
  finished_utc TEXT NOT NULL DEFAULT '',
  device_instance INTEGER NOT NULL,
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

// One prepared statement, finalized on every path out.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool Ok() const { return stmt_ != nullptr; }
  Statement& Bind(int i, std::string_view text) {
    sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& Bind(int i, std::int64_t value) {
    sqlite3_bind_int64(stmt_, i, value);
    return *this;
  }
  Statement& BindOptional(int i, const std::optional<std::string>& text) {
    if (text) return Bind(i, std::string_view(*text));
    sqlite3_bind_null(stmt_, i);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
  std::int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }
  std::string Text(int column) const {
    const unsigned char* t = sqlite3_column_text(stmt_, column);
    return t ? std::string(reinterpret_cast<const char*>(t),
                           static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
             : std::string();
  }
  int Changes() const { return sqlite3_changes(db_); }
  void Reset() { sqlite3_reset(stmt_); }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

class SqliteStore final : public AuditStore {
 public:
  SqliteStore(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  ~SqliteStore() override { sqlite3_close_v2(db_); }

  bool Migrate(std::string& error);

  bool BeginStation(const std::string& station, std::size_t& interrupted,
                    std::string& error) override;
  bool Allocate(const SerialPattern& pattern, const AttemptStart& start, Allocation& out,
                std::string& error) override;
  bool Finish(std::int64_t attemptId, AttemptResult result, std::string_view afterHex,
              std::string_view errorText, Clock::time_point time, std::string& error) override;
  bool Query(const AuditQuery& query, std::vector<Attempt>& out, std::string& error) override;

 private:
  bool Exec(const char* sql, std::string& error) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    error = Failure(message ? message : sqlite3_errmsg(db_));
    sqlite3_free(message);
    return false;
  }
  std::string Failure(std::string_view what) const {
    return "database " + path_ + ": " + std::string(what);
  }
  bool Fail(std::string& error) const {
    error = Failure(sqlite3_errmsg(db_));
    return false;
  }
  void Rollback() { sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr); }
  // For a failed step inside a transaction: the error, then the rollback.
  bool FailAndRollBack(std::string& error) {
    Fail(error);
    Rollback();
    return false;
  }

  std::mutex mutex_;  // one transaction at a time on the one connection
  sqlite3* db_;
  std::string path_;
  StationLock station_;
};

bool SqliteStore::Migrate(std::string& error) {
  if (!Exec("BEGIN IMMEDIATE", error)) return false;
  if (!Exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL, "
            "applied_utc TEXT NOT NULL)",
            error)) {
    Rollback();
    return false;
  }
  std::int64_t version = 0;
  {
    Statement s(db_, "SELECT coalesce(max(version), 0) FROM schema_version");
    if (s.Step() != SQLITE_ROW) return FailAndRollBack(error);
    version = s.Int(0);
  }
  if (version > kSchemaVersion) {
    Rollback();
    error = Failure(NewerSchemaText(version));
    return false;
  }
  for (std::int64_t v = version; v < kSchemaVersion; ++v) {
    if (!Exec(kMigrations[v], error)) {
      Rollback();
      return false;
    }
    Statement s(db_, "INSERT INTO schema_version (version, applied_utc) VALUES (?1, ?2)");
    s.Bind(1, v + 1).Bind(2, UtcText(Clock::now()));
    if (s.Step() != SQLITE_DONE) return FailAndRollBack(error);
  }
  if (!Exec("COMMIT", error)) {
    Rollback();
    return false;
  }
  return true;
}

bool SqliteStore::BeginStation(const std::string& station, std::size_t& interrupted,
                               std::string& error) {
  std::lock_guard lock(mutex_);
  if (!station_.Acquire(path_, station, error)) return false;
  Statement s(db_,
              "UPDATE attempts SET result = ?1, error = ?2, finished_utc = ?3 "
              "WHERE station = ?4 AND result = ?5");
  s.Bind(1, ResultText(AttemptResult::Interrupted))
      .Bind(2, kInterruptedText)
      .Bind(3, UtcText(Clock::now()))
      .Bind(4, station)
      .Bind(5, ResultText(AttemptResult::Started));
  if (s.Step() != SQLITE_DONE) return Fail(error);
  interrupted = static_cast<std::size_t>(s.Changes());
  return true;
}

bool SqliteStore::Allocate(const SerialPattern& pattern, const AttemptStart& start, Allocation& out,
                           std::string& error) {
  std::lock_guard lock(mutex_);
  const std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(start.time)};
  const std::string scope = pattern.Scope(date);
  if (!Exec("BEGIN IMMEDIATE", error)) return false;
  std::int64_t last = 0;
  {
    Statement s(db_, "SELECT last FROM counters WHERE scope = ?1");
    s.Bind(1, scope);
    const int rc = s.Step();
    if (rc == SQLITE_ROW) {
      last = s.Int(0);
    } else if (rc != SQLITE_DONE) {
      return FailAndRollBack(error);
    }
  }
  Statement insert(db_,
                   "INSERT INTO attempts (serial, station, started_utc, device_instance, chip, "
                   "before_hex, result) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
                   "ON CONFLICT (serial) DO NOTHING");
  if (!insert.Ok()) return FailAndRollBack(error);
  const std::string started = UtcText(start.time);
  std::uint64_t next = static_cast<std::uint64_t>(last);
  bool taken = false;
  for (int tries = 0; tries < kMaxSkippedSerials && next < pattern.MaxSequence(); ++tries) {
    ++next;
    out.serial = pattern.Format(next, date);
    insert.Reset();
    insert.Bind(1, out.serial)
        .Bind(2, start.station)
        .Bind(3, started)
        .Bind(4, static_cast<std::int64_t>(start.deviceInstance))
        .Bind(5, start.chip)
        .Bind(6, start.beforeHex)
        .Bind(7, ResultText(AttemptResult::Started));
    if (insert.Step() != SQLITE_DONE) return FailAndRollBack(error);
    if (insert.Changes() == 1) {
      taken = true;
      break;
    }
  }
  if (!taken) {
    Rollback();
    error = ExhaustedText(pattern, scope);
    return false;
  }
  out.attemptId = sqlite3_last_insert_rowid(db_);
  Statement counter(db_,
                    "INSERT INTO counters (scope, last) VALUES (?1, ?2) "
                    "ON CONFLICT (scope) DO UPDATE SET last = excluded.last");
  counter.Bind(1, scope).Bind(2, static_cast<std::int64_t>(next));
  if (counter.Step() != SQLITE_DONE) return FailAndRollBack(error);
  if (!Exec("COMMIT", error)) {
    Rollback();
    return false;
  }
  return true;
}

bool SqliteStore::Finish(std::int64_t attemptId, AttemptResult result, std::string_view afterHex,
                         std::string_view errorText, Clock::time_point time, std::string& error) {
  std::lock_guard lock(mutex_);
  Statement s(db_,
              "UPDATE attempts SET result = ?1, after_hex = ?2, error = ?3, finished_utc = ?4 "
              "WHERE id = ?5 AND result = ?6");
  s.Bind(1, ResultText(result))
      .Bind(2, afterHex)
      .Bind(3, errorText)
      .Bind(4, UtcText(time))
      .Bind(5, attemptId)
      .Bind(6, ResultText(AttemptResult::Started));
  if (s.Step() != SQLITE_DONE) return Fail(error);
  if (s.Changes() != 1) {
    error = NotOpenText(attemptId);
    return false;
  }
  return true;
}

bool SqliteStore::Query(const AuditQuery& query, std::vector<Attempt>& out, std::string& error) {
  std::lock_guard lock(mutex_);
  const std::string sql = AttemptQuerySql([](int n) { return "?" + std::to_string(n); });
  Statement s(db_, sql.c_str());
  s.BindOptional(1, query.serial).BindOptional(2, query.sinceUtc).BindOptional(3, query.station);
  out.clear();
  int rc;
  while ((rc = s.Step()) == SQLITE_ROW) {
    out.push_back(AttemptFromColumns([&](int column) { return s.Text(column); }));
  }
  if (rc != SQLITE_DONE) return Fail(error);
  return true;
}

}  // namespace

std::unique_ptr<AuditStore> OpenSqliteStore(const std::string& path, std::string& error) {
  const std::filesystem::path file(path);
  if (file.has_parent_path()) {
    std::error_code ec;
    const auto parent = file.parent_path();
    if (std::filesystem::create_directories(parent, ec)) {
      // Only the folder made here is narrowed; an existing one is left as its owner set it.
      std::filesystem::permissions(parent, std::filesystem::perms::owner_all, ec);
    }
    if (ec) {
      error = "cannot create the folder " + parent.string() + ": " + ec.message();
      return nullptr;
    }
  }
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(
      path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  auto store = std::make_unique<SqliteStore>(db, path);  // closes db on every path from here
  if (rc != SQLITE_OK) {
    error =
        "cannot open the database " + path + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    return nullptr;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // Switching a new file to WAL needs an exclusive lock, and SQLite answers "locked" at once
  // instead of calling the busy handler when another connection is switching it too; retry
  // within the same bound.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    char* message = nullptr;
    const int pragma = sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, &message);
    if (pragma == SQLITE_OK) break;
    const bool busy = (pragma & 0xFF) == SQLITE_BUSY || (pragma & 0xFF) == SQLITE_LOCKED;
    if (!busy || std::chrono::steady_clock::now() >= deadline) {
      error = "database " + path + ": " + (message ? message : sqlite3_errmsg(db));
      sqlite3_free(message);
      return nullptr;
    }
    sqlite3_free(message);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!store->Migrate(error)) return nullptr;
  return store;
}

}  // namespace kl80x::production::detail
