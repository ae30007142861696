// SPDX-License-Identifier: MIT
// The trail's summaries in one dialect-neutral set of queries over a read-only connection. The
// optional columns (an attempt's order, its backup) are found in the table as it is, so the same
// reader serves a trail written before and after they were added.
#include "kl80x/production/trail_queries.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <mutex>

#include "trail_db.h"

namespace kl80x::production {
namespace {

using detail::ReadOnlyDatabase;
using detail::RowText;

// The names a column of each kind may have, in the order they are looked for.
constexpr std::array<std::string_view, 4> kOrderColumns{"order_name", "work_order", "order",
                                                        "order_id"};
constexpr std::array<std::string_view, 4> kBackupColumns{"backup", "backup_name", "backup_path",
                                                         "backup_file"};

// How many of the newest attempts the line looks through before it searches per station.
constexpr std::size_t kTailRows = 400;

// A page beyond this is refused rather than scanned for.
constexpr std::size_t kMaxPage = 1000;

// IsVerifiedResult in SQL.
const std::string kVerifiedSql = "(result = 'verified' OR substr(result, 1, 10) = 'verified (')";

// Text that does not start with a number gives 0, and so does a NULL, which arrives as an empty
// string. A value too large for 64 bits also leaves the 0 in place.
std::int64_t Integer(const std::string& text) {
  std::int64_t v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The quotes are needed because a column may be called `order`, a reserved word in SQL. Quotes
// inside the name are not doubled, so this is for the fixed column names of this file and not for
// outside text.
std::string Quoted(std::string_view name) {
  return "\"" + std::string(name) + "\"";
}

// An optional column as text, or '' when the table has none.
std::string OptionalColumn(const std::string& name) {
  // Both forms yield text that is not NULL, so the select lists keep their shape and a query can
  // group by the value whether or not the column exists.
  return name.empty() ? std::string("''") : "coalesce(CAST(" + Quoted(name) + " AS TEXT), '')";
}

// Adds the counts and widens the time span of `to`, leaving its station and order to the caller.
// Times compare as text, which is also their time order because they are fixed-width UTC. An empty
// start means "none yet" and must not win as the smallest text, while an empty finish loses to any
// other text by itself.
void AddYield(YieldRow& to, const YieldRow& from) {
  to.attempts += from.attempts;
  to.verified += from.verified;
  for (const auto& [result, n] : from.failed) to.failed[result] += n;
  to.open += from.open;
  to.boards += from.boards;
  to.firstPassBoards += from.firstPassBoards;
  to.verifiedBoards += from.verifiedBoards;
  if (to.firstStartedUtc.empty() ||
      (!from.firstStartedUtc.empty() && from.firstStartedUtc < to.firstStartedUtc))
    to.firstStartedUtc = from.firstStartedUtc;
  to.lastFinishedUtc = std::max(to.lastFinishedUtc, from.lastFinishedUtc);
}

// A trail time ("YYYY-MM-DDTHH:MM:SS.mmmZ") as milliseconds since 1970, nullopt for another
// text.
std::optional<std::int64_t> TrailMilliseconds(std::string_view text) {
  if (text.size() != 24 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != '.' || text[23] != 'Z')
    return std::nullopt;
  // The number has to fill its whole field: "1x" stops short of the end and is refused.
  const auto field = [&](std::size_t at, std::size_t size) -> std::optional<int> {
    int v = 0;
    const char* end = text.data() + at + size;
    const auto r = std::from_chars(text.data() + at, end, v);
    if (r.ec != std::errc() || r.ptr != end) return std::nullopt;
    return v;
  };
  const auto year = field(0, 4), month = field(5, 2), day = field(8, 2), hour = field(11, 2),
             minute = field(14, 2), second = field(17, 2), milli = field(20, 3);
  if (!year || !month || !day || !hour || !minute || !second || !milli) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year),
                                         std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // This refuses dates that do not exist, such as 30 February, before they are turned into days.
  if (!date.ok()) return std::nullopt;
  const auto days = std::chrono::sys_days(date).time_since_epoch();
  // For "1970-01-02T00:00:01.500Z" this is 86400000 for the one day, plus 1000 for the second,
  // plus 500, so 86401500.
  return std::chrono::duration_cast<std::chrono::milliseconds>(days).count() +
         ((*hour * 60 + *minute) * 60 + *second) * 1000LL + *milli;
}

// Answers the trail's questions by putting together SQL from column lists that the constructor
// fixes once, with the caller's text bound as parameters. Nothing in the object changes after
// construction; the database object does its own locking per statement. A method that runs several
// statements does not wrap them in a transaction, so a writer may add attempts between them.
class Reader final : public TrailReader {
 public:
  Reader(std::unique_ptr<ReadOnlyDatabase> db, TrailColumns columns)
      : db_(std::move(db)), columns_(std::move(columns)) {
    // The order of these six is a contract with Rows, which reads them by position as columns 11
    // to 16.
    const std::string optional =
        OptionalColumn(columns_.order) + ", " + OptionalColumn(columns_.backup) + ", " +
        OptionalColumn(columns_.operatorName) + ", " + OptionalColumn(columns_.templateName) +
        ", " + OptionalColumn(columns_.templateSha256) + ", " +
        OptionalColumn(columns_.programVersion);
    rowColumns_ =
        "id, serial, station, started_utc, finished_utc, device_instance, chip, before_hex, "
        "after_hex, result, error, " +
        optional;
    // Lists leave the two records out: they are most of a row, and only a board shows them.
    listColumns_ =
        "id, serial, station, started_utc, finished_utc, device_instance, chip, '', '', result, "
        "error, " +
        optional;
    orderValue_ = OptionalColumn(columns_.order);
  }

  const TrailColumns& Columns() const override { return columns_; }
  bool Healthy() const override { return db_->Healthy(); }

  // Works in three steps: counts per station, then the newest attempts from the trail's tail, then
  // a search for each station whose list is still short. With `recent` at 0 only the counts are
  // made.
  bool Stations(std::size_t recent, std::vector<StationSummary>& out, std::string& error) override {
    out.clear();
    recent = std::min(recent, kMaxRecentPerStation);
    // The (station, result) index answers this one alone; the stations are put in order here,
    // as an ORDER BY would cost a sort of every group.
    std::map<std::string, StationSummary> byName;
    if (!db_->Select(
            "SELECT station, result, count(*) FROM attempts GROUP BY station, result", {},
            [&](const RowText& r) {
              // A station comes back as one row per result, so its totals build up over several
              // calls.
              StationSummary& s = byName[r(0)];
              const std::int64_t n = Integer(r(2));
              s.results[r(1)] += n;
              s.attempts += n;
              if (r(1) == "started") s.open += n;
            },
            error))
      return false;
    // The map hands the stations over by name, so past kMaxStations it is the last names that are
    // left out.
    for (auto& [name, summary] : byName) {
      if (out.size() >= kMaxStations) break;
      summary.station = name;
      out.push_back(std::move(summary));
    }
    if (recent == 0) return true;
    // The stations at work find their newest attempts among the trail's last few, on the key
    // alone; only a station that has been quiet for a while costs a search of its own.
    std::vector<TrailRow> tail;
    // With a highest id of 1000 this reads ids 601 to 1000, newest first. Gaps in the ids make it
    // fewer rows, never more, and an empty table counts as a highest id of 0.
    if (!Rows("SELECT " + listColumns_ +
                  " FROM attempts WHERE id > (SELECT coalesce(max(id), 0) FROM attempts) - " +
                  std::to_string(kTailRows) + " ORDER BY id DESC",
              {}, tail, error))
      return false;
    // The pointers lead into `out`, which must not grow or be reordered while the index is in use.
    std::map<std::string, StationSummary*> index;
    for (StationSummary& s : out) index[s.station] = &s;
    // The tail is newest first, so each station's list fills in that order and stops at `recent`.
    // Rows of a station cut by kMaxStations find no entry and are dropped.
    for (TrailRow& row : tail) {
      const auto it = index.find(row.station);
      if (it != index.end() && it->second->recent.size() < recent)
        it->second->recent.push_back(std::move(row));
    }
    const std::string sql = "SELECT " + listColumns_ + " FROM attempts WHERE station = CAST(" +
                            db_->Param(1) + " AS TEXT) ORDER BY id DESC LIMIT " +
                            std::to_string(recent);
    for (StationSummary& s : out) {
      const auto shown = static_cast<std::int64_t>(s.recent.size());
      // The list is complete once it holds all of the station's attempts or `recent` of them. With
      // `recent` at 5, a station with 3 attempts is done at 3 rows, while one with 80 attempts and
      // 2 rows here needs its own search. Rows clears the list first, so the rows from the tail
      // are not doubled.
      if (shown == std::min<std::int64_t>(s.attempts, static_cast<std::int64_t>(recent))) continue;
      if (!Rows(sql, {s.station}, s.recent, error)) return false;
    }
    return true;
  }

  // A trail without an order column gives an empty list and no error. Attempts that carry no order
  // form one group under the empty name. The limit is applied after sorting by latest start, so
  // the orders left out are those idle longest.
  bool Orders(std::vector<OrderListing>& out, std::string& error) override {
    out.clear();
    if (columns_.order.empty()) return true;
    if (!db_->Select(
            "SELECT " + orderValue_ + " AS o, count(*), sum(CASE WHEN " + kVerifiedSql +
                " THEN 1 ELSE 0 END), "
                "min(started_utc), max(started_utc) FROM attempts GROUP BY o "
                "ORDER BY max(started_utc) DESC LIMIT " +
                std::to_string(kMaxOrders),
            {},
            [&](const RowText& r) {
              out.push_back({.name = r(0),
                             .attempts = Integer(r(1)),
                             .verified = Integer(r(2)),
                             .count = std::nullopt,
                             .firstStartedUtc = r(3),
                             .lastStartedUtc = r(4)});
            },
            error))
      return false;
    if (!columns_.ordersTable || out.empty()) return true;
    std::map<std::string, std::int64_t> counts;
    // Planned counts are only attached to orders that already have attempts; an order that is
    // merely recorded is not added to the list. One without a board_count keeps nullopt, which is
    // different from a count of 0.
    if (!db_->Select(
            "SELECT name, board_count FROM orders WHERE board_count IS NOT NULL", {},
            [&](const RowText& r) { counts[r(0)] = Integer(r(1)); }, error))
      return false;
    for (OrderListing& o : out)
      if (const auto it = counts.find(o.name); it != counts.end()) o.count = it->second;
    return true;
  }

  // Sums up one order, or the whole trail when `name` is nullopt. A false return has two meanings,
  // told apart by `error`: text there is a failure, and an empty `error` means that there is no
  // such order. An empty but present name asks for the attempts without an order.
  bool Order(const std::optional<std::string>& name, OrderSummary& out,
             std::string& error) override {
    out = {};
    // Cleared first, because the "no such order" returns below leave it as it is and an old
    // message would turn them into failures.
    error.clear();
    if (name && columns_.order.empty()) return false;
    std::vector<std::string> params;
    // The condition that is true for every row lets the order be appended with AND, or left out,
    // without another form of the query.
    std::string where = " WHERE 1 = 1";
    if (name) {
      where += " AND " + OrderIs(*name);
      params.push_back(*name);
    }
    // One pass for the results and the hours, which the order index (order, result, finish)
    // answers alone.
    std::map<std::string, HourCounts> hours;
    // The first 13 characters of a time are its date and hour: "2024-05-06T07:08:09.000Z" falls
    // under "2024-05-06T07".
    if (!db_->Select(
            "SELECT result, substr(finished_utc, 1, 13), count(*) FROM attempts" + where +
                " GROUP BY 1, 2",
            params,
            [&](const RowText& r) {
              const std::string result = r(0), hour = r(1);
              const std::int64_t n = Integer(r(2));
              out.results[result] += n;
              out.attempts += n;
              // An unfinished attempt has no hour, but it is already in the results and the total
              // above.
              if (hour.empty()) return;  // still open
              HourCounts& h = hours[hour];
              h.hourUtc = hour;
              (IsVerifiedResult(result) ? h.verified : h.failed) += n;
            },
            error))
      return false;
    if (name && columns_.ordersTable &&
        !db_->Select(
            "SELECT board_count, template_sha256, created_utc FROM orders WHERE name = CAST(" +
                db_->Param(1) + " AS TEXT)",
            {*name},
            [&](const RowText& r) {
              // Finding the row is enough, even when its board count is NULL; this is what keeps
              // an order without attempts from being reported as missing.
              out.recorded = true;
              if (!r(0).empty()) out.count = Integer(r(0));
              out.templateSha256 = r(1);
              out.createdUtc = r(2);
            },
            error))
      return false;
    // An order begun but not yet started on is there, with nothing done.
    if (name && out.attempts == 0 && !out.recorded) return false;
    // Walks back from the latest hour to keep the newest kMaxHours, then turns them round so that
    // the caller gets them oldest first. Hours in which nothing finished have no entry, so
    // neighbours in the list may lie far apart in time.
    for (auto it = hours.rbegin(); it != hours.rend() && out.hours.size() < kMaxHours; ++it)
      out.hours.push_back(it->second);
    std::reverse(out.hours.begin(), out.hours.end());
    return true;
  }

  // Fills groups keyed by order and station from two queries, one counting attempts and one
  // counting boards, then adds the groups up into stations, orders and the total. Asking for an
  // order in a trail that has no order column gives an empty summary and true, where Order returns
  // false.
  bool Yield(const YieldQuery& query, YieldSummary& out, std::string& error) override {
    out = {};
    if (query.order && columns_.order.empty()) return true;
    std::vector<std::string> params;
    std::string where = " WHERE 1 = 1";
    if (query.order) {
      where += " AND " + OrderIs(*query.order);
      params.push_back(*query.order);
    }
    // Both passes group by order and station, which are few; the rows per station and per order
    // are added up from those groups here, so that they always agree with each other.
    std::map<std::pair<std::string, std::string>, YieldRow> groups;
    if (!db_->Select(
            "SELECT " + orderValue_ +
                " AS o, station, result, count(*), min(started_utc), max(finished_utc) "
                "FROM attempts" +
                where + " GROUP BY o, station, result",
            params,
            [&](const RowText& r) {
              YieldRow& g = groups[{r(0), r(1)}];
              const std::int64_t n = Integer(r(3));
              g.attempts += n;
              // Each attempt goes into exactly one of open, verified or failed, so the three add
              // up to `attempts`. Failures are kept apart by their result text.
              if (r(2) == "started")
                g.open += n;
              else if (IsVerifiedResult(r(2)))
                g.verified += n;
              else
                g.failed[r(2)] += n;
              if (g.firstStartedUtc.empty() || r(4) < g.firstStartedUtc) g.firstStartedUtc = r(4);
              g.lastFinishedUtc = std::max(g.lastFinishedUtc, r(5));
            },
            error))
      return false;
    // One row per board: its first attempt, its first finished one and its first verified one.
    // The first attempt is finished when it is the first finished one, so no row is fetched
    // again by its key (a join that PostgreSQL answers with a scan of the whole table).
    if (!db_->Select(
            "SELECT o, station, "
            "sum(CASE WHEN first_finished = first_id THEN 1 ELSE 0 END), "
            "sum(CASE WHEN first_id = first_verified THEN 1 ELSE 0 END), "
            "sum(CASE WHEN first_verified IS NOT NULL THEN 1 ELSE 0 END) "
            "FROM (SELECT " +
                orderValue_ +
                " AS o, station, device_instance, min(id) AS first_id, "
                "min(CASE WHEN result <> 'started' THEN id END) AS first_finished, "
                "min(CASE WHEN " +
                kVerifiedSql + " THEN id END) AS first_verified FROM attempts" + where +
                " GROUP BY o, station, device_instance) AS b GROUP BY o, station",
            params,
            [&](const RowText& r) {
              // Take a board whose attempt 5 failed and attempt 9 was verified: its first and
              // first finished ids are both 5 and its first verified id is 9, so it adds 1 to
              // boards, 0 to firstPassBoards and 1 to verifiedBoards. While a board's first
              // attempt is open, it adds nothing to the first two, since a comparison with NULL
              // falls to the ELSE.
              YieldRow& g = groups[{r(0), r(1)}];
              g.boards += Integer(r(2));
              g.firstPassBoards += Integer(r(3));
              g.verifiedBoards += Integer(r(4));
            },
            error))
      return false;
    std::map<std::string, YieldRow> stations, orders;
    // A board is counted once per order and station, so one that was worked on at two stations
    // counts twice in the total.
    for (const auto& [key, g] : groups) {
      YieldRow& s = stations[key.second];
      s.station = key.second;
      AddYield(s, g);
      // Without an order column every group has the empty order name, and a list with that single
      // entry would say nothing beyond the total.
      if (!columns_.order.empty()) {
        YieldRow& o = orders[key.first];
        o.order = key.first;
        AddYield(o, g);
      }
      AddYield(out.total, g);
    }
    if (query.order) out.total.order = *query.order;
    // The lists are cut only after the adding up, so the total still includes stations and orders
    // that are left out here.
    for (auto& [name, row] : stations) {
      if (out.stations.size() >= kMaxStations) break;
      out.stations.push_back(std::move(row));
    }
    for (auto& [name, row] : orders) {
      if (out.orders.size() >= kMaxOrders) break;
      out.orders.push_back(std::move(row));
    }
    return true;
  }

  // Returns one page of a board's attempts, oldest first, with pages counted from 0. An unknown
  // serial or instance gives an empty page and true; false is kept for a refused request or a
  // failed query.
  bool Board(const BoardQuery& query, std::size_t page, std::vector<TrailRow>& out, bool& more,
             std::string& error) override {
    out.clear();
    more = false;
    if (page > kMaxPage) {
      error = "page " + std::to_string(page) + " is beyond the last page served (" +
              std::to_string(kMaxPage) + ")";
      return false;
    }
    std::string where;
    std::vector<std::string> params;
    // The serial only serves to find the board. The page is then read by station and device
    // instance, so it also shows attempts of that board whose rows hold another serial or none. A
    // serial takes precedence over an instance given with it.
    if (query.serial) {
      std::vector<TrailRow> own;
      if (!Rows("SELECT " + rowColumns_ + " FROM attempts WHERE serial = CAST(" + db_->Param(1) +
                    " AS TEXT)",
                {*query.serial}, own, error))
        return false;
      if (own.empty()) return true;
      where = "station = CAST(" + db_->Param(1) + " AS TEXT) AND device_instance = CAST(" +
              db_->Param(2) + " AS INTEGER)";
      params = {own.front().station, std::to_string(own.front().deviceInstance)};
    } else if (query.instance) {
      where = "device_instance = CAST(" + db_->Param(1) + " AS INTEGER)";
      params = {std::to_string(*query.instance)};
      // Without a station, the page may mix attempts from several stations that share this
      // instance number.
      if (query.station) {
        where += " AND station = CAST(" + db_->Param(2) + " AS TEXT)";
        params.push_back(*query.station);
      }
    } else {
      error = "a board is asked for by serial or by instance";
      return false;
    }
    // One row beyond the page is asked for, to learn whether another page follows without a count.
    // If a page held 50 rows, page 2 would ask for 51 rows from offset 100. Ordering by id keeps
    // rows from moving between pages as newer ones are added.
    if (!Rows("SELECT " + rowColumns_ + " FROM attempts WHERE " + where + " ORDER BY id LIMIT " +
                  std::to_string(kMaxRowsPerPage + 1) + " OFFSET " +
                  std::to_string(page * kMaxRowsPerPage),
              params, out, error))
      return false;
    if (out.size() > kMaxRowsPerPage) {
      out.resize(kMaxRowsPerPage);
      more = true;
    }
    return true;
  }

  // Compares the start of the serial with the text itself rather than using LIKE, so that "%" and
  // "_" stand for themselves. For "K1" the first two characters of a serial must equal "K1"; an
  // empty prefix matches every serial that is not NULL. A limit above kMaxRowsPerPage is lowered
  // without an error.
  bool Search(std::string_view prefix, std::size_t limit, std::vector<TrailRow>& out,
              std::string& error) override {
    out.clear();
    if (prefix.size() > kMaxSearchText) {
      error =
          "a serial is searched for by at most " + std::to_string(kMaxSearchText) + " characters";
      return false;
    }
    limit = std::min(limit, kMaxRowsPerPage);
    const std::string p = db_->Param(1);
    return Rows("SELECT " + listColumns_ + " FROM attempts WHERE substr(serial, 1, length(CAST(" +
                    p + " AS TEXT))) = CAST(" + p + " AS TEXT) ORDER BY serial LIMIT " +
                    std::to_string(limit),
                {std::string(prefix)}, out, error);
  }

 private:
  // The column numbers here must stay in step with rowColumns_ and listColumns_; a column added to
  // one has to be added to both lists and here at the same position. Earlier contents of `out` are
  // dropped, also when the query fails.
  bool Rows(const std::string& sql, const std::vector<std::string>& params,
            std::vector<TrailRow>& out, std::string& error) {
    out.clear();
    return db_->Select(
        sql, params,
        [&](const RowText& r) {
          out.push_back({.id = Integer(r(0)),
                         .serial = r(1),
                         .station = r(2),
                         .startedUtc = r(3),
                         .finishedUtc = r(4),
                         .deviceInstance = static_cast<std::uint32_t>(Integer(r(5))),
                         .chip = r(6),
                         .beforeHex = r(7),
                         .afterHex = r(8),
                         .result = r(9),
                         .error = r(10),
                         .order = r(11),
                         .backup = r(12),
                         .operatorName = r(13),
                         .templateName = r(14),
                         .templateSha256 = r(15),
                         .programVersion = r(16)});
        },
        error);
  }

  // The condition that an attempt is of the order `name`, bound as the first parameter. A name
  // compares with the bare column, so that the order index serves it (a NULL never equals a
  // name), and says the index's own condition, which holds only the attempts of an order; only
  // "no order" needs the NULLs too.
  std::string OrderIs(const std::string& name) const {
    const std::string param = "CAST(" + db_->Param(1) + " AS TEXT)";
    if (name.empty()) return orderValue_ + " = " + param;
    return Quoted(columns_.order) + " = " + param + " AND " + Quoted(columns_.order) + " <> ''";
  }

  std::unique_ptr<ReadOnlyDatabase> db_;
  TrailColumns columns_;
  std::string rowColumns_;
  std::string listColumns_;
  std::string orderValue_;
};

// The order of `names` decides, not that of the table, so a table with both "order_name" and
// "order_id" uses "order_name". An empty result is how the rest of the reader recognises a missing
// column.
std::string FirstPresent(const std::vector<std::string>& columns,
                         const std::array<std::string_view, 4>& names) {
  for (std::string_view name : names)
    if (std::find(columns.begin(), columns.end(), name) != columns.end()) return std::string(name);
  return "";
}

}  // namespace

// With 18 of 20 boards passing first time this is 0.9. No boards gives nullopt rather than a
// division by zero.
std::optional<double> YieldRow::FirstPassYield() const {
  if (boards <= 0) return std::nullopt;
  return static_cast<double>(firstPassBoards) / static_cast<double>(boards);
}

// The span runs from the first start to the last finish, idle time included: 30 verified boards
// over two hours, 7200000 ms, make 15 per hour. A missing or unreadable time, or a span that is
// not positive, gives nullopt.
std::optional<double> YieldRow::BoardsPerHour() const {
  const auto first = TrailMilliseconds(firstStartedUtc);
  const auto last = TrailMilliseconds(lastFinishedUtc);
  if (!first || !last || *last <= *first) return std::nullopt;
  return static_cast<double>(verifiedBoards) * 3600000.0 / static_cast<double>(*last - *first);
}

// The 10 is the length of "verified (". kVerifiedSql states the same rule for the database, and
// the two must change together, or counts made in SQL and counts made here would disagree.
bool IsVerifiedResult(std::string_view result) {
  return result == "verified" || result.substr(0, 10) == "verified (";
}

// Picks the database by the URL's scheme, then looks at the tables to learn which columns this
// trail has. Whatever lacks a PostgreSQL scheme is taken as a file path, with or without "sqlite:"
// in front, so "sqlite:/a/b.db" opens "/a/b.db". `out` is set only on success.
bool OpenTrailReader(std::string_view url, std::unique_ptr<TrailReader>& out, std::string& error) {
  std::unique_ptr<ReadOnlyDatabase> db;
  if (StartsWith(url, "postgresql://") || StartsWith(url, "postgres://")) {
    db = detail::OpenReadOnlyPostgres(std::string(url), error);
  } else {
    const std::string path(StartsWith(url, "sqlite:") ? url.substr(7) : url);
    if (path.empty()) {
      error = "no database given";
      return false;
    }
    db = detail::OpenReadOnlySqlite(path, error);
  }
  if (!db) return false;
  std::vector<std::string> columns;
  if (!db->Columns("attempts", columns, error)) return false;
  // A missing table is not a failed query: Columns succeeds with an empty list, so it needs its
  // own message.
  if (columns.empty()) {
    error = "the database holds no production trail (it has no attempts table)";
    return false;
  }
  const auto present = [&](std::string_view name) {
    return std::find(columns.begin(), columns.end(), name) != columns.end() ? std::string(name)
                                                                            : std::string();
  };
  std::vector<std::string> orderColumns;
  // The orders table may be missing. Its list is then empty and ordersTable stays false, which
  // keeps Orders and Order from querying it.
  if (!db->Columns("orders", orderColumns, error)) return false;
  TrailColumns found{.order = FirstPresent(columns, kOrderColumns),
                     .backup = FirstPresent(columns, kBackupColumns),
                     .operatorName = present("operator_name"),
                     .templateName = present("template_name"),
                     .templateSha256 = present("template_sha256"),
                     .programVersion = present("program_version"),
                     .ordersTable = std::find(orderColumns.begin(), orderColumns.end(),
                                              "board_count") != orderColumns.end()};
  // The columns are found once, so one added to the table later is seen only by a reader opened
  // after that.
  out = std::make_unique<Reader>(std::move(db), std::move(found));
  return true;
}

}  // namespace kl80x::production
