// SPDX-License-Identifier: MIT
// The store algorithm, its schema and migrations, written once over the SQL seam: serial
// allocation under the counter row's lock, the trail's rows, and the claim of a station.
#include <charconv>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "group_commit.h"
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
    // Work orders, what each attempt was made with and by whom, and customers' serial lists.
    R"sql(
ALTER TABLE attempts ADD COLUMN order_name TEXT NOT NULL DEFAULT '';
ALTER TABLE attempts ADD COLUMN template_name TEXT NOT NULL DEFAULT '';
ALTER TABLE attempts ADD COLUMN template_sha256 TEXT NOT NULL DEFAULT '';
ALTER TABLE attempts ADD COLUMN operator_name TEXT NOT NULL DEFAULT '';
ALTER TABLE attempts ADD COLUMN program_version TEXT NOT NULL DEFAULT '';
CREATE INDEX attempts_by_order ON attempts (order_name, result, finished_utc);
CREATE TABLE orders (
  name TEXT PRIMARY KEY,
  board_count {bigint},
  taken {bigint} NOT NULL DEFAULT 0,  -- places held by verified and open attempts, with a count
  template_sha256 TEXT NOT NULL,
  created_utc TEXT NOT NULL
);
CREATE TABLE serial_lists (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  size {bigint} NOT NULL,
  imported_utc TEXT NOT NULL
);
CREATE TABLE list_serials (
  serial TEXT PRIMARY KEY,
  list_id TEXT NOT NULL REFERENCES serial_lists (id),
  position {bigint} NOT NULL,
  attempt_id {bigint}
);
CREATE INDEX list_serials_free ON list_serials (list_id, attempt_id, position);
)sql",
    // An attempt outside any order has no entry in the order index, so a station that runs no
    // order writes none of its pages. A query by order says "order_name <> ''" to be served.
    R"sql(
DROP INDEX attempts_by_order;
CREATE INDEX attempts_by_order ON attempts (order_name, result, finished_utc)
  WHERE order_name <> '';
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
      : db_(std::move(db)),
        readOnly_(options.readOnly),
        wait_(options.wait),
        grouped_(db_->ForUpdate().empty()),
        group_([this](const std::vector<GroupCommit::Member*>& group) { CommitGroup(group); }) {}

  Status Migrate();
  Status CheckTrail();

  using AuditStore::BeginStation;
  bool BeginStation(const std::string& station, const OpenAttemptCheck& check, StationStart& out,
                    std::string& error) override {
    std::lock_guard lock(mutex_);
    return Report(BeginStation(station, check).map([&](StationStart s) { out = s; }), error);
  }
  // Allocations and final updates go through the group commit, which takes the connection.
  bool Allocate(const SerialPattern& pattern, const AttemptStart& start, Allocation& out,
                std::string& error) override {
    return Report(Allocate(pattern, start, out), error);
  }
  bool Finish(std::int64_t attemptId, AttemptResult result, std::string_view afterHex,
              std::string_view errorText, Clock::time_point time, std::string& error) override {
    return Report(Finish(attemptId, result, afterHex, errorText, time), error);
  }
  bool Query(const AuditQuery& query, std::vector<Attempt>& out, std::string& error) override {
    std::lock_guard lock(mutex_);
    return Report(Query(query).map([&](std::vector<Attempt> rows) { out = std::move(rows); }),
                  error);
  }
  bool BeginOrder(const Order& order, Order& out, std::string& error) override {
    std::lock_guard lock(mutex_);
    return Report(BeginOrder(order).map([&](Order o) { out = std::move(o); }), error);
  }
  bool GetOrderProgress(const std::string& order, OrderProgress& out, std::string& error) override {
    std::lock_guard lock(mutex_);
    return Report(GetOrderProgress(order).map([&](OrderProgress p) { out = p; }), error);
  }
  bool CounterRemaining(const SerialPattern& pattern, std::chrono::year_month_day date,
                        std::uint64_t& out, std::string& error) override {
    std::lock_guard lock(mutex_);
    return Report(CounterRemaining(pattern, date).map([&](std::uint64_t n) { out = n; }), error);
  }
  bool ImportSerialList(const std::string& name, const std::vector<std::string>& serials,
                        SerialListImport& out, std::string& error) override {
    std::lock_guard lock(mutex_);
    return Report(ImportSerialList(name, serials).map([&](SerialListImport i) { out = i; }), error);
  }
  bool AllocateFromList(const std::string& listId, const AttemptStart& start, Allocation& out,
                        std::string& error) override {
    return Report(AllocateFromList(listId, start, out), error);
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
  Status Allocate(const SerialPattern& pattern, const AttemptStart& start, Allocation& out);
  Status AllocateFromList(const std::string& listId, const AttemptStart& start, Allocation& out);
  // The statements of each, within an open transaction.
  Status TakeSerial(const SerialPattern& pattern, const AttemptStart& start, Allocation& out);
  Status TakeListSerial(const std::string& listId, const AttemptStart& start, Allocation& out);
  // Runs one group of the group commit on the connection (see CommitGroup's comment).
  void CommitGroup(const std::vector<GroupCommit::Member*>& group);
  Result<Order> BeginOrder(const Order& order);
  Result<OrderProgress> GetOrderProgress(const std::string& order);
  Result<std::uint64_t> CounterRemaining(const SerialPattern& pattern,
                                         std::chrono::year_month_day date);
  Result<SerialListImport> ImportSerialList(const std::string& name,
                                            const std::vector<std::string>& serials);
  // Within the allocation's transaction: takes one of the order's places, refused (with
  // out.refusal) when its count is reached by verified and open attempts. Nothing for no order.
  Status TakeOrderPlace(const AttemptStart& start, Allocation& out);
  // Within it too: records the attempt as started with `serial`; the id, or none when the serial
  // is taken (issued already, or, with `reservedByLists`, held by a serial list).
  Result<std::optional<std::int64_t>> InsertAttempt(const std::string& serial,
                                                    const AttemptStart& start,
                                                    bool reservedByLists);
  Status Finish(std::int64_t attemptId, AttemptResult result, std::string_view afterHex,
                std::string_view errorText, Clock::time_point time);
  Result<std::vector<Attempt>> Query(const AuditQuery& query);

  // One try at closing the attempt. A retry after a lost answer finds it closed already with the
  // same result, which counts as done. FinishOnce runs it in a transaction of its own.
  Status FinishStatements(const JournalEntry& entry);
  Status FinishOnce(const JournalEntry& entry);
  // Stores what the journal holds; what still cannot be stored stays there.
  Status FlushJournal();

  std::mutex mutex_;  // one transaction at a time on the one connection, and the members below
  std::unique_ptr<SqlConnection> db_;
  bool readOnly_;
  std::chrono::milliseconds wait_;
  // Whether one transaction may hold several operations: only where Begin locks the whole
  // database (no FOR UPDATE clause). Where rows are locked one by one, a transaction holding two
  // orders' rows could wait in a circle with another station's; there each runs alone.
  bool grouped_;
  GroupCommit group_;
  std::int64_t version_ = kSchemaVersion;  // of the database, once opened
  std::optional<Journal> journal_;         // once a station is claimed
  std::string noJournal_;                  // why there is none
  bool journalPending_ = false;
  // After a final update failed even with its retries, the next ones try once before they go to
  // the journal, so that a database that is down does not hold every bridge for the whole bound.
  bool degraded_ = false;
  // The serial of each attempt this store opened and has not closed, for the journal.
  std::map<std::int64_t, std::string> serials_;
  std::set<std::string> uncounted_;  // orders known to have no count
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
  version_ = kSchemaVersion;
  return tx->Commit();
}

Status SqlStore::CheckTrail() {
  // A database without the version table holds no trail: reading it would only invent one.
  auto current = db_->Query(kVersionQuery, {});
  if (!current)
    return Failed(db_->Describe(std::string(kNoTrailText) + " (no schema_version table)"));
  const std::int64_t version = ToInt(current->rows.at(0).at(0));
  if (version > kSchemaVersion) return Failed(db_->Describe(NewerSchemaText(version)));
  if (version < 1) return Failed(db_->Describe(std::string(kNoTrailText) + " (empty schema)"));
  version_ = version;  // read as it is: an older trail shows empty new columns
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
  // The places of the attempts about to be interrupted go back to their orders first.
  if (auto freed = db_->Query(
          "UPDATE orders SET taken = taken - (SELECT count(*) FROM attempts WHERE order_name = "
          "orders.name AND station = ?1 AND result = ?2) WHERE board_count IS NOT NULL AND name IN "
          "(SELECT order_name FROM attempts WHERE station = ?1 AND result = ?2)",
          {station, Text(AttemptResult::Started)});
      !freed)
    return Failed(freed.error());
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

Status SqlStore::TakeOrderPlace(const AttemptStart& start, Allocation& out) {
  if (start.order.empty()) return {};
  // An order's count never changes once it is begun: one known to have none needs no look.
  if (uncounted_.count(start.order)) return {};
  // One statement takes the place and locks the order's row until the transaction ends, before
  // any counter or list row, so that the stations of one order take turns and never wait for
  // each other in a circle. The places are kept in the row, so a large order costs no more than
  // a small one.
  auto took = db_->Query(
      "UPDATE orders SET taken = taken + 1 WHERE name = ?1 AND board_count IS NOT NULL AND "
      "taken < board_count RETURNING taken",
      {start.order});
  if (!took) return Failed(took.error());
  if (took->rows.size() == 1) return {};
  auto order = db_->Query("SELECT board_count FROM orders WHERE name = ?1", {start.order});
  if (!order) return Failed(order.error());
  if (order->rows.empty()) return Failed(UnknownOrderText(start.order));
  const std::string count = order->rows[0].at(0);
  if (count.empty()) {
    uncounted_.insert(start.order);
    return {};
  }
  out.refusal = AllocationRefusal::OrderComplete;
  auto progress = GetOrderProgress(start.order);
  if (!progress) return Failed(progress.error());
  return Failed(
      OrderCompleteText(start.order, static_cast<std::uint64_t>(ToInt(count)), *progress));
}

Result<std::optional<std::int64_t>> SqlStore::InsertAttempt(const std::string& serial,
                                                            const AttemptStart& start,
                                                            bool reservedByLists) {
  // A serial that a customer's list holds is that list's, never a pattern's.
  auto r = db_->Query(
      "INSERT INTO attempts (serial, station, started_utc, device_instance, chip, before_hex, "
      "result, order_name, template_name, template_sha256, operator_name, program_version) "
      "SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12 WHERE ?13 = '0' OR NOT EXISTS "
      "(SELECT 1 FROM list_serials WHERE serial = ?1) ON CONFLICT (serial) DO NOTHING "
      "RETURNING id",
      {serial, start.station, UtcText(start.time), std::to_string(start.deviceInstance), start.chip,
       start.beforeHex, Text(AttemptResult::Started), start.order, start.templateName,
       start.templateSha256, start.operatorName, start.programVersion,
       reservedByLists ? "1" : "0"});
  if (!r) return Failed(r.error());
  if (r->rows.size() != 1) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(ToInt(r->rows[0].at(0)));
}

Status SqlStore::Allocate(const SerialPattern& pattern, const AttemptStart& start,
                          Allocation& out) {
  out = {};
  if (Status s = Writable(); !s) return s;
  GroupCommit::Member member{[&] { return TakeSerial(pattern, start, out); },
                             [&] { serials_[out.attemptId] = out.serial; }};
  return group_.Run(member);
}

Status SqlStore::AllocateFromList(const std::string& listId, const AttemptStart& start,
                                  Allocation& out) {
  out = {};
  if (Status s = Writable(); !s) return s;
  GroupCommit::Member member{[&] { return TakeListSerial(listId, start, out); },
                             [&] { serials_[out.attemptId] = out.serial; }};
  return group_.Run(member);
}

// One transaction holds the whole group, and one commit makes it durable. Each member runs
// under a savepoint of its own, so that one member's failure (an order complete, a list used up,
// an attempt not open) undoes its own statements only. A failed commit fails every member whose
// statements it held. Alone, a member runs without a savepoint, as it would on its own.
void SqlStore::CommitGroup(const std::vector<GroupCommit::Member*>& group) {
  std::lock_guard lock(mutex_);
  if (journalPending_) FlushJournal();  // what stays there is tried again later
  if (!grouped_ || group.size() == 1) {
    for (GroupCommit::Member* m : group) {
      auto tx = Transaction::Begin(*db_);
      if (!tx) {
        m->result = Failed(tx.error());
        continue;
      }
      m->result = m->work();
      if (m->result) m->result = tx->Commit();
      if (m->result && m->committed) m->committed();
    }
    return;
  }
  auto tx = Transaction::Begin(*db_);
  if (!tx) {
    for (GroupCommit::Member* m : group) m->result = Failed(tx.error());
    return;
  }
  std::vector<GroupCommit::Member*> held;  // the members whose statements the transaction holds
  for (std::size_t i = 0; i < group.size(); ++i) {
    GroupCommit::Member& m = *group[i];
    std::string ended;  // why the transaction itself is gone, when it is
    if (Status s = db_->Execute("SAVEPOINT member"); !s) {
      ended = s.error();
    } else if (m.result = m.work(); m.result) {
      if (Status r = db_->Execute("RELEASE member"); !r) ended = r.error();
    } else {
      Status r = db_->Execute("ROLLBACK TO member");
      if (r) r = db_->Execute("RELEASE member");
      // The database ended the whole transaction on this member's error (an I/O error, say).
      if (!r) ended = m.result.error();
    }
    if (!ended.empty()) {
      // Nothing of this group is stored.
      for (std::size_t j = 0; j < group.size(); ++j) {
        if (j == i && !m.result) continue;  // keeps its own error
        group[j]->result =
            Failed("not stored: the transaction it shared with other changes ended: " + ended);
      }
      return;
    }
    if (m.result) held.push_back(&m);
  }
  if (held.empty()) return;  // nothing to keep: the transaction rolls back
  if (Status s = tx->Commit(); !s) {
    for (GroupCommit::Member* h : held) h->result = Failed(s.error());
    return;
  }
  for (GroupCommit::Member* h : held)
    if (h->committed) h->committed();
}

Status SqlStore::TakeSerial(const SerialPattern& pattern, const AttemptStart& start,
                            Allocation& out) {
  const std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(start.time)};
  const std::string scope = pattern.Scope(date);
  if (Status s = TakeOrderPlace(start, out); !s) return s;
  if (auto r = db_->Query(
          "INSERT INTO counters (scope, last) VALUES (?1, 0) ON CONFLICT (scope) DO NOTHING",
          {scope});
      !r)
    return Failed(r.error());
  auto counter = db_->Query(
      "SELECT last FROM counters WHERE scope = ?1" + std::string(db_->ForUpdate()), {scope});
  if (!counter) return Failed(counter.error());
  std::uint64_t next = static_cast<std::uint64_t>(ToInt(counter->rows.at(0).at(0)));
  bool taken = false;
  for (int tries = 0; tries < kMaxSkippedSerials && next < pattern.MaxSequence(); ++tries) {
    ++next;
    out.serial = pattern.Format(next, date);
    auto id = InsertAttempt(out.serial, start, true);
    if (!id) return Failed(id.error());
    if (*id) {
      out.attemptId = **id;
      taken = true;
      break;
    }
  }
  if (!taken) return Failed(ExhaustedText(pattern, scope));
  if (auto r = db_->Query("UPDATE counters SET last = ?2 WHERE scope = ?1",
                          {scope, std::to_string(next)});
      !r)
    return Failed(r.error());
  return {};
}

Status SqlStore::TakeListSerial(const std::string& listId, const AttemptStart& start,
                                Allocation& out) {
  if (Status s = TakeOrderPlace(start, out); !s) return s;
  // The list's row is its counter: stations of one list take turns on it.
  auto list = db_->Query(
      "SELECT name FROM serial_lists WHERE id = ?1" + std::string(db_->ForUpdate()), {listId});
  if (!list) return Failed(list.error());
  if (list->rows.empty()) return Failed("no serial list " + listId + " was imported");
  for (;;) {
    auto free = db_->Query(
        "SELECT serial FROM list_serials WHERE list_id = ?1 AND attempt_id IS NULL "
        "ORDER BY position LIMIT 1",
        {listId});
    if (!free) return Failed(free.error());
    if (free->rows.empty())
      return Failed("no serial number left: every serial of the list \"" + list->rows[0].at(0) +
                    "\" (" + listId.substr(0, 12) + ") is taken");
    out.serial = free->rows[0].at(0);
    auto id = InsertAttempt(out.serial, start, false);
    if (!id) return Failed(id.error());
    // A serial issued elsewhere meanwhile is used: it is marked with that attempt and passed.
    auto mark =
        db_->Query("UPDATE list_serials SET attempt_id = " +
                       std::string(*id ? "?2" : "(SELECT id FROM attempts WHERE serial = ?1)") +
                       " WHERE serial = ?1",
                   {out.serial, *id ? SqlValue(std::to_string(**id)) : SqlValue()});
    if (!mark) return Failed(mark.error());
    if (*id) {
      out.attemptId = **id;
      break;
    }
  }
  return {};
}

Result<Order> SqlStore::BeginOrder(const Order& order) {
  if (Status s = Writable(); !s) return Failed(s.error());
  if (order.name.empty()) return Failed(std::string("an order needs a name"));
  auto tx = Transaction::Begin(*db_);
  if (!tx) return Failed(tx.error());
  const SqlValue count = order.count ? SqlValue(std::to_string(*order.count)) : SqlValue();
  if (auto r = db_->Query("INSERT INTO orders (name, board_count, template_sha256, created_utc) "
                          "VALUES (?1, ?2, ?3, ?4) ON CONFLICT (name) DO NOTHING",
                          {order.name, count, order.templateSha256, UtcText(Clock::now())});
      !r)
    return Failed(r.error());
  auto row = db_->Query(
      "SELECT board_count, template_sha256, created_utc FROM orders WHERE name = ?1", {order.name});
  if (!row) return Failed(row.error());
  if (row->rows.size() != 1) return Failed(UnknownOrderText(order.name));
  Order recorded{order.name, std::nullopt, row->rows[0].at(1), row->rows[0].at(2)};
  if (!row->rows[0].at(0).empty())
    recorded.count = static_cast<std::uint64_t>(ToInt(row->rows[0].at(0)));
  const auto countText = [](const std::optional<std::uint64_t>& c) {
    return c ? std::to_string(*c) : std::string("no count");
  };
  if (recorded.templateSha256 != order.templateSha256)
    return Failed("order \"" + order.name + "\" was begun on " + recorded.createdUtc +
                  " with another template (SHA-256 " + recorded.templateSha256 + ", this one " +
                  order.templateSha256 + ")");
  // No count given joins the order as it was begun.
  if (order.count && recorded.count != order.count)
    return Failed("order \"" + order.name + "\" was begun on " + recorded.createdUtc + " with " +
                  countText(recorded.count) + ", not " + countText(order.count));
  if (Status s = tx->Commit(); !s) return Failed(s.error());
  return recorded;
}

Result<OrderProgress> SqlStore::GetOrderProgress(const std::string& order) {
  auto r = db_->Query(
      "SELECT (SELECT count(*) FROM attempts WHERE order_name = ?1 AND order_name <> '' AND "
      "result = ?2), (SELECT count(*) FROM attempts WHERE order_name = ?1 AND order_name <> '' "
      "AND result = ?3)",
      {order, Text(AttemptResult::Verified), Text(AttemptResult::Started)});
  if (!r) return Failed(r.error());
  return OrderProgress{static_cast<std::uint64_t>(ToInt(r->rows.at(0).at(0))),
                       static_cast<std::uint64_t>(ToInt(r->rows.at(0).at(1)))};
}

Result<std::uint64_t> SqlStore::CounterRemaining(const SerialPattern& pattern,
                                                 std::chrono::year_month_day date) {
  auto r = db_->Query("SELECT last FROM counters WHERE scope = ?1", {pattern.Scope(date)});
  if (!r) return Failed(r.error());
  const std::uint64_t last =
      r->rows.empty() ? 0 : static_cast<std::uint64_t>(ToInt(r->rows[0].at(0)));
  return last >= pattern.MaxSequence() ? 0 : pattern.MaxSequence() - last;
}

Result<SerialListImport> SqlStore::ImportSerialList(const std::string& name,
                                                    const std::vector<std::string>& serials) {
  if (Status s = Writable(); !s) return Failed(s.error());
  std::string joined;
  for (const std::string& serial : serials) joined += serial + "\n";
  SerialListImport out;
  out.listId = Sha256Hex(joined);
  out.size = serials.size();
  auto tx = Transaction::Begin(*db_);
  if (!tx) return Failed(tx.error());
  // Stations importing the same list at once: the second one's insert waits for the first one's
  // commit and then finds the list there.
  auto added = db_->Query(
      "INSERT INTO serial_lists (id, name, size, imported_utc) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT (id) DO NOTHING RETURNING id",
      {out.listId, name, std::to_string(serials.size()), UtcText(Clock::now())});
  if (!added) return Failed(added.error());
  out.alreadyImported = added->rows.empty();
  if (!out.alreadyImported) {
    for (std::size_t i = 0; i < serials.size(); ++i) {
      auto issued = db_->Query(
          "SELECT 'issued', station FROM attempts WHERE serial = ?1 UNION ALL SELECT 'listed', "
          "name FROM list_serials JOIN serial_lists ON serial_lists.id = list_serials.list_id "
          "WHERE serial = ?1",
          {serials[i]});
      if (!issued) return Failed(issued.error());
      if (!issued->rows.empty()) {
        const auto& row = issued->rows[0];
        return Failed("serial list \"" + name + "\" is refused: its serial " + serials[i] +
                      (row.at(0) == "issued"
                           ? " was issued already (by station \"" + row.at(1) + "\")"
                           : " is on the list \"" + row.at(1) + "\" imported before"));
      }
      if (auto r =
              db_->Query("INSERT INTO list_serials (serial, list_id, position) VALUES (?1, ?2, ?3)",
                         {serials[i], out.listId, std::to_string(i)});
          !r)
        return Failed(r.error());
    }
  }
  auto unused = db_->Query(
      "SELECT count(*) FROM list_serials WHERE list_id = ?1 AND attempt_id IS NULL", {out.listId});
  if (!unused) return Failed(unused.error());
  out.unused = static_cast<std::uint64_t>(ToInt(unused->rows.at(0).at(0)));
  if (Status s = tx->Commit(); !s) return Failed(s.error());
  return out;
}

Status SqlStore::FinishOnce(const JournalEntry& e) {
  auto tx = Transaction::Begin(*db_);
  if (!tx) return Failed(tx.error());
  if (Status s = FinishStatements(e); !s) return s;
  return tx->Commit();
}

Status SqlStore::FinishStatements(const JournalEntry& e) {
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
  // An attempt that ends other than verified gives its order's place back, in the same
  // transaction; a verified one keeps it for good.
  if (e.result != Text(AttemptResult::Verified)) {
    auto freed = db_->Query(
        "UPDATE orders SET taken = taken - 1 WHERE name = (SELECT order_name FROM attempts "
        "WHERE id = ?1) AND board_count IS NOT NULL",
        {std::to_string(e.attemptId)});
    if (!freed) return Failed(freed.error());
  }
  return {};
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
  JournalEntry entry{
      attemptId, Text(result), UtcText(time), std::string(afterHex), OneLine(errorText), ""};
  {
    std::lock_guard lock(mutex_);
    if (const auto known = serials_.find(attemptId); known != serials_.end())
      entry.serial = known->second;
  }
  // Retried within the bound (a dialect reconnects in Begin), at most ten seconds. The waits
  // between tries hold nothing, so other bridges' operations go on meanwhile.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::min<std::chrono::milliseconds>(wait_, std::chrono::seconds(10));
  Status s;
  for (;;) {
    GroupCommit::Member member{[&] { return FinishStatements(entry); },
                               [&] {
                                 degraded_ = false;
                                 serials_.erase(attemptId);
                               }};
    s = group_.Run(member);
    if (s) return s;
    {
      std::lock_guard lock(mutex_);
      if (s.error() == NotOpenText(attemptId) || degraded_ || db_->Lost() ||
          std::chrono::steady_clock::now() >= deadline)
        break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  if (s.error() == NotOpenText(attemptId)) return s;
  std::lock_guard lock(mutex_);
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
  std::vector<std::string> values;
  const std::string sql = AttemptQuerySql(
      query, [](int n) { return "CAST(?" + std::to_string(n) + " AS TEXT)"; }, version_ >= 2,
      values);
  auto r = db_->Query(sql, std::vector<SqlValue>(values.begin(), values.end()));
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
