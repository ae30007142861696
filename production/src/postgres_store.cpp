// The store that several stations share: one PostgreSQL database through libpq. Allocation locks
// the scope's counter row (SELECT … FOR UPDATE), so two stations never take the same value; a
// station's claim is a session advisory lock, which the server drops when the station's
// connection ends, however it ends.
#include <libpq-fe.h>

#include <charconv>
#include <memory>
#include <mutex>
#include <thread>

#include "kl80x/production/text.h"
#include "stores.h"

namespace kl80x::production::detail {
namespace {

// First key of the advisory locks this program takes: one for migrations, one per station.
constexpr const char* kLockSpace = "1263617080";  // "KL80" as a number

// How long a station waits for its lock, for the connection of a station that was just killed
// to be dropped by the server.
constexpr auto kStationLockWait = std::chrono::seconds(3);

constexpr const char* kMigrations[] = {
    R"sql(
CREATE TABLE counters (
  scope TEXT PRIMARY KEY,
  last BIGINT NOT NULL
);
CREATE TABLE attempts (
  id BIGSERIAL PRIMARY KEY,
  serial TEXT NOT NULL UNIQUE,
  station TEXT NOT NULL,
  started_utc TEXT NOT NULL,
  finished_utc TEXT NOT NULL DEFAULT '',
  device_instance BIGINT NOT NULL,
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

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

struct ConnectionDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using Connection = std::unique_ptr<PGconn, ConnectionDeleter>;

using Params = std::vector<std::optional<std::string>>;

void IgnoreNotice(void*, const char*) {}

std::int64_t ToInt(const char* text) {
  std::int64_t v = 0;
  const std::string_view s(text);
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

class PostgresStore final : public AuditStore {
 public:
  PostgresStore(Connection conn, std::string url) : conn_(std::move(conn)), url_(std::move(url)) {}

  bool Migrate(std::string& error);

  bool BeginStation(const std::string& station, std::size_t& interrupted,
                    std::string& error) override;
  bool Allocate(const SerialPattern& pattern, const AttemptStart& start, Allocation& out,
                std::string& error) override;
  bool Finish(std::int64_t attemptId, AttemptResult result, std::string_view afterHex,
              std::string_view errorText, Clock::time_point time, std::string& error) override;
  bool Query(const AuditQuery& query, std::vector<Attempt>& out, std::string& error) override;

 private:
  // Runs one statement with its parameters bound (never spliced into the text). Null when the
  // server refused it, with `error` set.
  Result Run(const char* sql, const Params& params, std::string& error) {
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
    Result r(PQexecParams(conn_.get(), sql, static_cast<int>(values.size()), nullptr, values.data(),
                          nullptr, nullptr, 0));
    const ExecStatusType st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return r;
    error = Failure(r ? PQresultErrorMessage(r.get()) : PQerrorMessage(conn_.get()));
    return nullptr;
  }
  // A fixed text without parameters, which may hold several statements (the migrations).
  bool Exec(const char* sql, std::string& error) {
    Result r(PQexec(conn_.get(), sql));
    const ExecStatusType st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return true;
    error = Failure(r ? PQresultErrorMessage(r.get()) : PQerrorMessage(conn_.get()));
    return false;
  }
  std::string Failure(std::string_view what) const {
    std::string text(what);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return RedactPasswords("database " + MaskPassword(url_) + ": " + text, url_);
  }
  void Rollback() {
    std::string ignored;
    Exec("ROLLBACK", ignored);
  }

  std::mutex mutex_;  // one transaction at a time on the one connection
  Connection conn_;
  std::string url_;
};

bool PostgresStore::Migrate(std::string& error) {
  // Stations starting together take turns here, so each migration runs exactly once.
  if (!Exec("BEGIN", error)) return false;
  if (!Run("SELECT pg_advisory_xact_lock($1::int, 0)", {kLockSpace}, error) ||
      !Exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL, "
            "applied_utc TEXT NOT NULL)",
            error)) {
    Rollback();
    return false;
  }
  Result r = Run("SELECT coalesce(max(version), 0) FROM schema_version", {}, error);
  if (!r) {
    Rollback();
    return false;
  }
  const std::int64_t version = ToInt(PQgetvalue(r.get(), 0, 0));
  if (version > kSchemaVersion) {
    Rollback();
    error = Failure(NewerSchemaText(version));
    return false;
  }
  for (std::int64_t v = version; v < kSchemaVersion; ++v) {
    if (!Exec(kMigrations[v], error) ||
        !Run("INSERT INTO schema_version (version, applied_utc) VALUES ($1, $2)",
             {std::to_string(v + 1), UtcText(Clock::now())}, error)) {
      Rollback();
      return false;
    }
  }
  if (!Exec("COMMIT", error)) {
    Rollback();
    return false;
  }
  return true;
}

bool PostgresStore::BeginStation(const std::string& station, std::size_t& interrupted,
                                 std::string& error) {
  std::lock_guard lock(mutex_);
  const auto end = std::chrono::steady_clock::now() + kStationLockWait;
  for (;;) {
    Result r =
        Run("SELECT pg_try_advisory_lock($1::int, hashtext($2))", {kLockSpace, station}, error);
    if (!r) return false;
    if (PQgetvalue(r.get(), 0, 0)[0] == 't') break;
    if (std::chrono::steady_clock::now() >= end) {
      error = "station \"" + station + "\" is already running on database " + MaskPassword(url_);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Result r =
      Run("UPDATE attempts SET result = $1, error = $2, finished_utc = $3 "
          "WHERE station = $4 AND result = $5",
          {std::string(ResultText(AttemptResult::Interrupted)), std::string(kInterruptedText),
           UtcText(Clock::now()), station, std::string(ResultText(AttemptResult::Started))},
          error);
  if (!r) return false;
  interrupted = static_cast<std::size_t>(ToInt(PQcmdTuples(r.get())));
  return true;
}

bool PostgresStore::Allocate(const SerialPattern& pattern, const AttemptStart& start,
                             Allocation& out, std::string& error) {
  std::lock_guard lock(mutex_);
  const std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(start.time)};
  const std::string scope = pattern.Scope(date);
  if (!Exec("BEGIN", error)) return false;
  Result counter;
  if (!Run("INSERT INTO counters (scope, last) VALUES ($1, 0) ON CONFLICT (scope) DO NOTHING",
           {scope}, error) ||
      !(counter = Run("SELECT last FROM counters WHERE scope = $1 FOR UPDATE", {scope}, error))) {
    Rollback();
    return false;
  }
  std::uint64_t next = static_cast<std::uint64_t>(ToInt(PQgetvalue(counter.get(), 0, 0)));
  const std::string started = UtcText(start.time);
  bool taken = false;
  for (int tries = 0; tries < kMaxSkippedSerials && next < pattern.MaxSequence(); ++tries) {
    ++next;
    out.serial = pattern.Format(next, date);
    Result r = Run(
        "INSERT INTO attempts (serial, station, started_utc, device_instance, chip, before_hex, "
        "result) VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (serial) DO NOTHING RETURNING id",
        {out.serial, start.station, started, std::to_string(start.deviceInstance), start.chip,
         start.beforeHex, std::string(ResultText(AttemptResult::Started))},
        error);
    if (!r) {
      Rollback();
      return false;
    }
    if (PQntuples(r.get()) == 1) {
      out.attemptId = ToInt(PQgetvalue(r.get(), 0, 0));
      taken = true;
      break;
    }
  }
  if (!taken) {
    Rollback();
    error = ExhaustedText(pattern, scope);
    return false;
  }
  if (!Run("UPDATE counters SET last = $2 WHERE scope = $1", {scope, std::to_string(next)},
           error) ||
      !Exec("COMMIT", error)) {
    Rollback();
    return false;
  }
  return true;
}

bool PostgresStore::Finish(std::int64_t attemptId, AttemptResult result, std::string_view afterHex,
                           std::string_view errorText, Clock::time_point time, std::string& error) {
  std::lock_guard lock(mutex_);
  Result r = Run(
      "UPDATE attempts SET result = $1, after_hex = $2, error = $3, finished_utc = $4 "
      "WHERE id = $5 AND result = $6",
      {std::string(ResultText(result)), std::string(afterHex), std::string(errorText),
       UtcText(time), std::to_string(attemptId), std::string(ResultText(AttemptResult::Started))},
      error);
  if (!r) return false;
  if (ToInt(PQcmdTuples(r.get())) != 1) {
    error = NotOpenText(attemptId);
    return false;
  }
  return true;
}

bool PostgresStore::Query(const AuditQuery& query, std::vector<Attempt>& out, std::string& error) {
  std::lock_guard lock(mutex_);
  Result r = Run(AttemptQuerySql([](int n) { return "$" + std::to_string(n) + "::text"; }).c_str(),
                 {query.serial, query.sinceUtc, query.station}, error);
  if (!r) return false;
  out.clear();
  const int rows = PQntuples(r.get());
  for (int i = 0; i < rows; ++i) {
    out.push_back(AttemptFromColumns(
        [&](int column) { return std::string(PQgetvalue(r.get(), i, column)); }));
  }
  return true;
}

}  // namespace

std::unique_ptr<AuditStore> OpenPostgresStore(const std::string& url, std::string& error) {
  Connection conn(PQconnectdb(url.c_str()));
  if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
    std::string what = conn ? PQerrorMessage(conn.get()) : "out of memory";
    while (!what.empty() && (what.back() == '\n' || what.back() == ' ')) what.pop_back();
    error = RedactPasswords("cannot connect to " + MaskPassword(url) + ": " + what, url);
    return nullptr;
  }
  // The server's notices ("already exists, skipping") are not for the user's terminal.
  PQsetNoticeProcessor(conn.get(), IgnoreNotice, nullptr);
  auto store = std::make_unique<PostgresStore>(std::move(conn), url);
  if (!store->Migrate(error)) return nullptr;
  return store;
}

}  // namespace kl80x::production::detail
