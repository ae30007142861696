// SPDX-License-Identifier: MIT
// Serial allocation and the audit trail of production programming, behind one small interface
// with a SQLite and a PostgreSQL implementation.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kl80x/production/serial_pattern.h"

namespace kl80x::production {

// WriteFailed: the bridge kept its old record. WrittenNotVerified: the write went through but
// what the bridge runs now could not be read back (it did not come back, or the read failed), so
// it may hold the new serial.
enum class AttemptResult {
  Started,
  Verified,
  WriteFailed,
  VerificationMismatch,
  Interrupted,
  WrittenNotVerified
};

// "started", "verified", "write failed", "verification mismatch", "interrupted",
// "written, not verified".
std::string_view ResultText(AttemptResult result);
std::optional<AttemptResult> ResultFromText(std::string_view text);

using Clock = std::chrono::system_clock;

// What is known of an attempt before anything is written to the bridge.
struct AttemptStart {
  std::string station;
  std::uint32_t deviceInstance = 0;
  std::string chip;       // "KL800", "KL801" or what the library reported
  std::string beforeHex;  // the record the bridge held, 304 hex digits
  Clock::time_point time;
  // What the trail says of the batch. An `order` named here must have been begun (BeginOrder);
  // with a count, the allocation also takes one of the order's places. Empty: no order.
  std::string order = {};
  std::string templateName = {};    // the template file as the operator named it
  std::string templateSha256 = {};  // of the template file's bytes, 64 lower-case hex digits
  std::string operatorName = {};
  std::string programVersion = {};
};

// Why an allocation gave no serial, where a station must tell it from a failure.
enum class AllocationRefusal {
  None,           // a failure of the database, or the counter or list is exhausted
  OrderComplete,  // every place of the order is taken by a verified or a still-open attempt
};

struct Allocation {
  std::int64_t attemptId = 0;
  std::string serial;
  AllocationRefusal refusal = AllocationRefusal::None;  // set when Allocate returns false
};

// One row of the trail. Times are UTC, "YYYY-MM-DDTHH:MM:SS.mmmZ"; finishedUtc is empty while
// the attempt is open.
struct Attempt {
  std::int64_t id = 0;
  std::string serial;
  std::string station;
  std::string startedUtc;
  std::string finishedUtc;
  std::uint32_t deviceInstance = 0;
  std::string chip;
  std::string beforeHex;
  std::string afterHex;
  AttemptResult result = AttemptResult::Started;
  std::string error;
  // Empty on rows recorded before the trail held them, and `order` on attempts of no order.
  std::string order = {};
  std::string templateName = {};
  std::string templateSha256 = {};
  std::string operatorName = {};
  std::string programVersion = {};
};

// Filters of a trail query; unset ones match everything. Times are in the form above:
// `sinceUtc` and `untilUtc` bound the start time, since inclusive, until exclusive.
struct AuditQuery {
  std::optional<std::string> serial = std::nullopt;
  std::optional<std::string> sinceUtc = std::nullopt;
  std::optional<std::string> station = std::nullopt;
  std::optional<std::string> order = std::nullopt;
  std::optional<AttemptResult> result = std::nullopt;
  std::optional<std::string> untilUtc = std::nullopt;
  std::optional<std::uint32_t> instance = std::nullopt;
};

// A work order: a named batch, the same for every station. `count`: how many verified boards
// end it (none: no limit).
struct Order {
  std::string name;
  std::optional<std::uint64_t> count;
  std::string templateSha256 = {};
  std::string createdUtc = {};  // set by the store when the order is first begun
};

// Where an order stands across every station.
struct OrderProgress {
  std::uint64_t verified = 0;
  std::uint64_t open = 0;  // started and not finished: each holds one of the order's places
};

// What importing a serial list did. The list is known by the SHA-256 of its serials.
struct SerialListImport {
  std::string listId;
  bool alreadyImported = false;  // the same list was imported before: nothing changed
  std::uint64_t size = 0;
  std::uint64_t unused = 0;  // serials of the list no attempt has taken yet
};

// What the bridge of an attempt its station left open shows now. `verified` only when the bridge
// is attached and holds the attempt's serial in the template's record; `afterHex` the record it
// holds, `note` what was seen (recorded with the result).
struct OpenAttemptFinding {
  bool verified = false;
  std::string afterHex;
  std::string note;
};
using OpenAttemptCheck = std::function<OpenAttemptFinding(const Attempt&)>;

// How a station's start closed the attempts it had left open.
struct StationStart {
  std::size_t interrupted = 0;           // recorded as interrupted
  std::size_t verifiedAfterRestart = 0;  // recorded as verified, as their bridges showed
};

// Every operation is safe to call from several threads of one process (they take turns on the
// one connection) and from several processes or stations at once. Failures return false with a
// message that never holds a password.
class AuditStore {
 public:
  virtual ~AuditStore() = default;

  // Claims `station` for this process until the store is destroyed (a second process with the
  // same station name is refused) and marks the attempts the station left open, because it
  // stopped before finishing them, as interrupted. `interrupted` gets how many there were.
  bool BeginStation(const std::string& station, std::size_t& interrupted, std::string& error) {
    StationStart start;
    const bool ok = BeginStation(station, nullptr, start, error);
    interrupted = start.interrupted;
    return ok;
  }
  // The same, but each open attempt is first shown to `check` (when given): one whose bridge
  // holds its serial and the template's record is recorded as verified (after restart).
  virtual bool BeginStation(const std::string& station, const OpenAttemptCheck& check,
                            StationStart& out, std::string& error) = 0;

  // In one transaction: takes the next counter value of the pattern's scope that gives a serial
  // never issued before, and records the attempt as started with that serial. A serial once
  // returned here is never returned again, whatever becomes of the attempt. Fails when the
  // counter is exhausted.
  virtual bool Allocate(const SerialPattern& pattern, const AttemptStart& start, Allocation& out,
                        std::string& error) = 0;

  // Closes an open attempt with its result (not Started), the record read back (hex, may be
  // empty) and the error text. Fails when the attempt is not open.
  virtual bool Finish(std::int64_t attemptId, AttemptResult result, std::string_view afterHex,
                      std::string_view errorText, Clock::time_point time, std::string& error) = 0;

  // The attempts that match, oldest first.
  virtual bool Query(const AuditQuery& query, std::vector<Attempt>& out, std::string& error) = 0;

  // Creates the order, or, when one of that name exists, checks that it is the same: refused
  // (saying which differs) when its template SHA-256 is another, or a count is given and the
  // order has another (or none). No count joins an order with the count it was begun with.
  // `out` gets the order as recorded.
  virtual bool BeginOrder(const Order& order, Order& out, std::string& error) = 0;
  // How many of the order's attempts are verified and how many are still open.
  virtual bool GetOrderProgress(const std::string& order, OrderProgress& out,
                                std::string& error) = 0;

  // How many serials the pattern's counter can still give in the scope of `date`, at most:
  // serials an overlapping pattern already issued are not subtracted.
  virtual bool CounterRemaining(const SerialPattern& pattern, std::chrono::year_month_day date,
                                std::uint64_t& out, std::string& error) = 0;

  // Keeps a customer's list of serials (each checked beforehand, no duplicates), in its order.
  // The same list again changes nothing; a list holding a serial already issued, or held by
  // another list, is refused naming the serial.
  virtual bool ImportSerialList(const std::string& name, const std::vector<std::string>& serials,
                                SerialListImport& out, std::string& error) = 0;
  // As Allocate, but the serial is the list's first one that no attempt has taken. Fails when
  // every serial of the list is taken.
  virtual bool AllocateFromList(const std::string& listId, const AttemptStart& start,
                                Allocation& out, std::string& error) = 0;
};

struct StoreOptions {
  // Only reads: nothing is created (no folder, file, table or row), a database without a trail
  // is refused, and every change is refused.
  bool readOnly = false;
  // The bound on every wait: for another connection's lock or transaction, a statement, and the
  // connection to a server. A failure says what it waited for.
  std::chrono::milliseconds wait{30000};
};

// Opens, creating and migrating its schema as needed: "postgresql://…" or "postgres://…" a
// PostgreSQL database through libpq; "sqlite:PATH" or a plain PATH a SQLite file; an empty URL the
// default SQLite file (DefaultDatabasePath), whose folder must be private to the user and whose
// file must be the user's own and closed to others.
bool OpenAuditStore(std::string_view url, const StoreOptions& options,
                    std::unique_ptr<AuditStore>& out, std::string& error);
bool OpenAuditStore(std::string_view url, std::unique_ptr<AuditStore>& out, std::string& error);

// Whether `error`, from a read-only OpenAuditStore, says that the database holds no trail yet
// (no tables of it, or an empty SQLite file): a station's first run would create it there.
bool HoldsNoTrailYet(std::string_view error);

// The SQLite file that `url` names, as OpenAuditStore reads it (the default file for an empty
// URL); empty for a PostgreSQL URL, or when no home is known for the default.
std::string SqliteFileOf(std::string_view url);

// $XDG_DATA_HOME/kl80x/production.sqlite, else ~/.local/share/kl80x/production.sqlite (the
// platform layer's user folders); empty when no home is known.
std::string DefaultDatabasePath();

// The schema version this program creates and understands.
inline constexpr int kSchemaVersion = 3;

}  // namespace kl80x::production
