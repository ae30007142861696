// SPDX-License-Identifier: MIT
// The store algorithm, its schema and migrations, written once over the SQL seam: serial
// allocation under the counter row's lock, the trail's rows, and the claim of a station.
#include <charconv>
#include <map>
#include <mutex>
#include <thread>

#include "journal.h"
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
  SqlStore(std::unique_ptr<SqlConnection> db, const StoreOptions& options)
      : db_(std::move(db)), readOnly_(options.readOnly), wait_(options.wait) {}

  Status Migrate();
  Status CheckTrail();

  using AuditStore::BeginStation;
  bool BeginStation(const std::string& station, const OpenAttemptCheck& check, StationStart& out,
                    std::string& error) override {
    std::lock_guard lock(mutex_);
    return Report(BeginStation(station, check).map([&](StationStart s) { out = s; }), error);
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
  bool FreeSerials(const SerialPattern& pattern, std::chrono::year_month_day date,
                   std::uint64_t& next, std::uint64_t& left, std::string& error) override {
    std::lock_guard lock(mutex_);
    auto r = db_->Query("SELECT last FROM counters WHERE scope = ?1", {pattern.Scope(date)});
    if (!r) return Report(Failed(r.error()), error);
    const auto last =
        r->rows.empty() ? std::uint64_t{0} : static_cast<std::uint64_t>(ToInt(r->rows[0].at(0)));
    next = last + 1;
    left = last < pattern.MaxSequence() ? pattern.MaxSequence() - last : 0;
    return true;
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

  Result<StationStart> BeginStation(const std::string& station, const OpenAttemptCheck& check);
  Result<Allocation> Allocate(const SerialPattern& pattern, const AttemptStart& start);
  Status Finish(std::int64_t attemptId, AttemptResult result, std::string_view afterHex,
                std::string_view errorText, Clock::time_point time);
  Result<std::vector<Attempt>> Query(const AuditQuery& query);

  // One try at closing the attempt. A retry after a lost answer finds it closed already with the
  // same result, which counts as done.
  Status FinishOnce(const JournalEntry& entry);
  // Stores what the journal holds; what still cannot be stored stays there.
  Status FlushJournal();

  std::mutex mutex_;  // one transaction at a time on the one connection
  std::unique_ptr<SqlConnection> db_;
  bool readOnly_;
  std::chrono::milliseconds wait_;
  std::optional<Journal> journal_;  // once a station is claimed
  std::string noJournal_;           // why there is none
  bool journalPending_ = false;
  // After a final update failed even with its retries, the next ones try once before they go to
  // the journal, so that a database that is down does not hold every bridge for the whole bound.
  bool degraded_ = false;
  // The serial of each attempt this store opened and has not closed, for the journal.
  std::map<std::int64_t, std::string> serials_;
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

Result<StationStart> SqlStore::BeginStation(const std::string& station,
                                            const OpenAttemptCheck& check) {
  if (Status s = Writable(); !s) return Failed(s.error());
  if (Status s = db_->ClaimStation(station); !s) return Failed(s.error());
  // Without a state folder the station still runs; a result it cannot store is then only shown.
  if (auto path = Journal::PathFor(db_->Identity(), station)) {
    journal_.emplace(*path);
    journalPending_ = true;
  } else {
    noJournal_ = path.error();
  }
  // The results kept in the journal go in first, so that those attempts end with what really
  // became of them instead of "interrupted".
  if (Status s = FlushJournal(); !s) return Failed(s.error());
  StationStart start;
  if (check) {
    // Each open attempt as its bridge shows it now; what cannot be shown verified is
    // interrupted below.
    auto open = Query({.station = station});
    if (!open) return Failed(open.error());
    for (const Attempt& a : *open) {
      if (a.result != AttemptResult::Started) continue;
      const OpenAttemptFinding found = check(a);
      if (!found.verified) continue;
      const JournalEntry entry{a.id,
                               Text(AttemptResult::Verified),
                               UtcText(Clock::now()),
                               found.afterHex,
                               OneLine(std::string(kVerifiedAfterRestartText) +
                                       (found.note.empty() ? "" : ": " + found.note)),
                               a.serial};
      if (Status s = FinishOnce(entry); !s) return Failed(s.error());
      ++start.verifiedAfterRestart;
    }
  }
  auto tx = Transaction::Begin(*db_);
  if (!tx) return Failed(tx.error());
  auto r = db_->Query(
      "UPDATE attempts SET result = ?1, error = ?2, finished_utc = ?3 "
      "WHERE station = ?4 AND result = ?5",
      {Text(AttemptResult::Interrupted), std::string(kInterruptedText), UtcText(Clock::now()),
       station, Text(AttemptResult::Started)});
  if (!r) return Failed(r.error());
  if (Status s = tx->Commit(); !s) return Failed(s.error());
  start.interrupted = static_cast<std::size_t>(r->changed);
  return start;
}

Result<Allocation> SqlStore::Allocate(const SerialPattern& pattern, const AttemptStart& start) {
  if (Status s = Writable(); !s) return Failed(s.error());
  if (journalPending_) FlushJournal();  // what stays there is tried again later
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
  serials_[out.attemptId] = out.serial;
  return out;
}

Status SqlStore::FinishOnce(const JournalEntry& e) {
  auto tx = Transaction::Begin(*db_);
  if (!tx) return Failed(tx.error());
  auto r = db_->Query(
      "UPDATE attempts SET result = ?1, after_hex = ?2, error = ?3, finished_utc = ?4 "
      "WHERE id = ?5 AND result = ?6 AND (?7 = '' OR serial = ?7)",
      {e.result, e.afterHex, e.error, e.finishedUtc, std::to_string(e.attemptId),
       Text(AttemptResult::Started), e.serial});
  if (!r) return Failed(r.error());
  if (r->changed != 1) {
    auto now = db_->Query("SELECT result, finished_utc FROM attempts WHERE id = ?1",
                          {std::to_string(e.attemptId)});
    if (now && now->rows.size() == 1 && now->rows[0].at(0) == e.result &&
        now->rows[0].at(1) == e.finishedUtc)
      return {};
    return Failed(NotOpenText(e.attemptId));
  }
  return tx->Commit();
}

Status SqlStore::FlushJournal() {
  if (!journal_) return {};
  auto entries = journal_->Read();
  if (!entries) return Failed(entries.error());
  std::vector<JournalEntry> left;
  std::string firstError;
  for (const JournalEntry& e : *entries) {
    Status s = FinishOnce(e);
    // An attempt closed by now (by hand, or by an earlier flush whose rewrite was lost) has
    // nothing left to store.
    if (s || s.error() == NotOpenText(e.attemptId)) continue;
    if (firstError.empty()) firstError = s.error();
    left.push_back(e);
  }
  if (left.size() != entries->size()) {
    if (Status s = journal_->Replace(left); !s) return s;
  }
  journalPending_ = !left.empty();
  if (!left.empty())
    return Failed(std::to_string(left.size()) + " result(s) in the journal " + journal_->Path() +
                  " cannot be stored yet: " + firstError);
  return {};
}

Status SqlStore::Finish(std::int64_t attemptId, AttemptResult result, std::string_view afterHex,
                        std::string_view errorText, Clock::time_point time) {
  if (Status s = Writable(); !s) return s;
  if (journalPending_) FlushJournal();
  const auto known = serials_.find(attemptId);
  const JournalEntry entry{attemptId,          Text(result),
                           UtcText(time),      std::string(afterHex),
                           OneLine(errorText), known == serials_.end() ? "" : known->second};
  // Retried within the bound (a dialect reconnects in Begin), at most ten seconds.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::min<std::chrono::milliseconds>(wait_, std::chrono::seconds(10));
  Status s;
  for (;;) {
    s = FinishOnce(entry);
    if (s) {
      degraded_ = false;
      if (known != serials_.end()) serials_.erase(known);
      return s;
    }
    if (s.error() == NotOpenText(attemptId) || degraded_ || db_->Lost() ||
        std::chrono::steady_clock::now() >= deadline)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  if (s.error() == NotOpenText(attemptId)) return s;
  if (!journal_) return Failed(s.error() + (noJournal_.empty() ? "" : "; " + noJournal_));
  degraded_ = true;
  if (Status kept = journal_->Append(entry); !kept)
    return Failed(s.error() + "; and the result could not be kept either: " + kept.error());
  journalPending_ = true;
  return Failed(s.error() + "; the result is kept in the journal " + journal_->Path() +
                " and stored once the database can take it (at the latest when this station "
                "next starts)");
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
                                                 const StoreOptions& options) {
  auto store = std::make_unique<SqlStore>(std::move(connection), options);
  if (Status s = options.readOnly ? store->CheckTrail() : store->Migrate(); !s)
    return Failed(s.error());
  return std::unique_ptr<AuditStore>(std::move(store));
}

}  // namespace kl80x::production::detail
