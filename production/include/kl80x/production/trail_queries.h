// SPDX-License-Identifier: MIT
// The trail as reporting tools read it: opened read-only, summarised per station and per order,
// and searched by serial or instance. Nothing here can write to the database.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kl80x::production {

// One attempt as the trail holds it. The result stays text, so that results this program does
// not know yet are shown as they are. The texts after `error` are empty when the trail has no such
// column (a trail written before it was added).
struct TrailRow {
  std::int64_t id = 0;
  std::string serial;
  std::string station;
  std::string startedUtc;
  std::string finishedUtc;  // empty while the attempt is open
  std::uint32_t deviceInstance = 0;
  std::string chip;
  std::string beforeHex;
  std::string afterHex;
  std::string result;
  std::string error;
  std::string order;
  std::string backup;
  std::string operatorName;
  std::string templateName;
  std::string templateSha256;
  std::string programVersion;
};

// Which optional columns the attempts table has; an empty name: none. `ordersTable`: the trail
// records its orders' board counts.
struct TrailColumns {
  std::string order;
  std::string backup;
  std::string operatorName;
  std::string templateName;
  std::string templateSha256;
  std::string programVersion;
  bool ordersTable = false;
};

struct StationSummary {
  std::string station;
  std::int64_t attempts = 0;
  std::map<std::string, std::int64_t> results;  // result text: how many
  std::int64_t open = 0;                        // attempts still "started"
  std::vector<TrailRow> recent;                 // newest first
};

struct OrderListing {
  std::string name;
  std::int64_t attempts = 0;
  std::int64_t verified = 0;
  std::optional<std::int64_t> count;  // the boards the order was begun for, when it says
  std::string firstStartedUtc;
  std::string lastStartedUtc;
};

struct HourCounts {
  std::string hourUtc;  // "YYYY-MM-DDTHH"
  std::int64_t verified = 0;
  std::int64_t failed = 0;  // every finished result but "verified"
};

// An order's attempts (or the whole trail's) by result and by hour, for its chart; its yield is
// Yield's.
struct OrderSummary {
  std::int64_t attempts = 0;
  std::map<std::string, std::int64_t> results;
  std::vector<HourCounts> hours;  // oldest first, at most kMaxHours of the newest
  // As the order was begun, when the trail records it: its board count (none: no count), the
  // template's SHA-256 and when.
  bool recorded = false;
  std::optional<std::int64_t> count;
  std::string templateSha256;
  std::string createdUtc;
};

// The yield of a group of attempts (one station, or one order). A board is one bridge in one
// order: its order, station and device instance (the instance number is only unique on one
// station's host). A board passed first time when its first attempt is its first verified one;
// a board whose first attempt is still open counts in neither part of the yield yet.
struct YieldRow {
  std::string station;  // the station of a station row, empty in an order row
  std::string order;    // the order of an order row ("" for attempts without one)
  std::int64_t attempts = 0;
  std::int64_t verified = 0;                   // verified attempts
  std::map<std::string, std::int64_t> failed;  // every other finished result: how many
  std::int64_t open = 0;                       // attempts still "started"
  std::int64_t boards = 0;                     // boards with a finished first attempt
  std::int64_t firstPassBoards = 0;            // boards verified on their first attempt
  std::int64_t verifiedBoards = 0;             // boards verified on any attempt
  std::string firstStartedUtc;
  std::string lastFinishedUtc;  // empty while nothing is finished

  // firstPassBoards / boards, nullopt without boards.
  std::optional<double> FirstPassYield() const;
  // verifiedBoards per hour from the first start to the last finish; nullopt without a
  // finished attempt or a span.
  std::optional<double> BoardsPerHour() const;
};

struct YieldQuery {
  std::optional<std::string> order = std::nullopt;  // only this order's attempts
};

// Per station (by name) and per order (by name), and the whole of what the query selected.
struct YieldSummary {
  std::vector<YieldRow> stations;
  std::vector<YieldRow> orders;  // empty when the trail has no order column
  YieldRow total;
};

struct BoardQuery {
  std::optional<std::string> serial = std::nullopt;
  std::optional<std::uint32_t> instance = std::nullopt;
  std::optional<std::string> station = std::nullopt;  // narrows an instance query
};

// Bounds that keep every answer small, whatever the trail holds.
inline constexpr std::size_t kMaxRecentPerStation = 20;
inline constexpr std::size_t kMaxStations = 200;
inline constexpr std::size_t kMaxOrders = 200;
inline constexpr std::size_t kMaxHours = 168;
inline constexpr std::size_t kMaxRowsPerPage = 100;
inline constexpr std::size_t kMaxSearchText = 128;

// Every call is safe from several threads (they take turns on the one connection). A failure
// returns false with a message that never holds a password; after a failure that came from the
// connection (server gone, file replaced), the reader stays failed: open a new one.
class TrailReader {
 public:
  virtual ~TrailReader() = default;

  virtual const TrailColumns& Columns() const = 0;
  // False once the connection is known to be lost.
  virtual bool Healthy() const = 0;

  // Every station with its counts and its `recent` newest attempts (at most
  // kMaxRecentPerStation), by name.
  virtual bool Stations(std::size_t recent, std::vector<StationSummary>& out,
                        std::string& error) = 0;
  // The orders, newest first (none when the trail has no order column).
  virtual bool Orders(std::vector<OrderListing>& out, std::string& error) = 0;
  // One order by name, or the whole trail for nullopt. False with `error` empty when the trail
  // holds no such order.
  virtual bool Order(const std::optional<std::string>& name, OrderSummary& out,
                     std::string& error) = 0;
  // The yield per station and per order of the attempts the query selects (at most kMaxStations
  // stations and kMaxOrders orders, by name). Asking for an order of a trail without orders
  // gives no rows.
  virtual bool Yield(const YieldQuery& query, YieldSummary& out, std::string& error) = 0;
  // The attempts of a board, oldest first: by serial (that attempt and every other one of the
  // same station and device instance), or by instance; page `page` of kMaxRowsPerPage rows.
  // `more` says whether a further page exists.
  virtual bool Board(const BoardQuery& query, std::size_t page, std::vector<TrailRow>& out,
                     bool& more, std::string& error) = 0;
  // Attempts whose serial starts with `prefix`, at most `limit` (bounded by kMaxRowsPerPage).
  virtual bool Search(std::string_view prefix, std::size_t limit, std::vector<TrailRow>& out,
                      std::string& error) = 0;
};

// "verified", or a verified result with a note such as "verified (after restart)": the board
// holds its serial and the template's record.
bool IsVerifiedResult(std::string_view result);

// Opens the trail read-only: "postgresql://…"/"postgres://…" with every transaction read-only,
// "sqlite:PATH" or a plain PATH as a read-only file (never created). Refuses a database without
// a trail.
bool OpenTrailReader(std::string_view url, std::unique_ptr<TrailReader>& out, std::string& error);

}  // namespace kl80x::production
