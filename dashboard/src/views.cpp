// SPDX-License-Identifier: MIT
#include "kl80x/dashboard/views.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "kl80x/cli/config_json.h"
#include "kl80x/config/chip_configuration.h"
#include "kl80x/production/text.h"

namespace kl80x::dashboard {
namespace {

using production::TrailRow;

// Reads exactly n characters at the given offset as a decimal number. The end check makes a
// partial parse fail, so "1:" is refused where two digits are due.
bool Digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  const auto [end, ec] = std::from_chars(s.data() + at, s.data() + at + n, out);
  return ec == std::errc() && end == s.data() + at + n;
}

// Gives -1 for anything that is not a hex digit; callers must test for it before combining digits.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns a stored hex text back into a record. The text must hold exactly two digits per record
// byte; an empty, short or overlong one gives nullopt, which AttemptJson takes as "no record to
// compare".
std::optional<ChipConfiguration> RecordFromHex(std::string_view hex) {
  if (hex.size() != 2 * kChipConfigurationSize) return std::nullopt;
  std::array<std::uint8_t, kChipConfigurationSize> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int hi = HexDigit(hex[2 * i]), lo = HexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "4B" gives 4 * 16 + 11 = 75.
    bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return Deserialize(bytes);
}

Json Results(const std::map<std::string, std::int64_t>& results) {
  Json out = Json::object();
  for (const auto& [result, n] : results) out[result] = n;
  return out;
}

// Adds up the counts of every result text that counts as verified, since there can be more than
// one such text. LineJson derives its failed count from this sum.
std::int64_t Verified(const std::map<std::string, std::int64_t>& results) {
  std::int64_t n = 0;
  for (const auto& [result, count] : results)
    if (production::IsVerifiedResult(result)) n += count;
  return n;
}

}  // namespace

std::optional<Clock::time_point> ParseTrailTime(std::string_view t) {
  // 2026-12-18T09:30:00.123Z
  int y, mo, d, h, mi, s, ms;
  // The length is tested first, so the fixed positions after it can be indexed without further
  // checks. The numbers are read only once every Digits call has succeeded, which is why they can
  // start uninitialized.
  if (t.size() != 24 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' ||
      t[16] != ':' || t[19] != '.' || t[23] != 'Z' || !Digits(t, 0, 4, y) || !Digits(t, 5, 2, mo) ||
      !Digits(t, 8, 2, d) || !Digits(t, 11, 2, h) || !Digits(t, 14, 2, mi) ||
      !Digits(t, 17, 2, s) || !Digits(t, 20, 3, ms))
    return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(y), std::chrono::month(mo),
                                         std::chrono::day(d)};
  // date.ok() refuses days the calendar lacks, such as 2026-02-30. Second 60 is let through for a
  // leap second and simply carries into the next minute.
  if (!date.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
  return std::chrono::sys_days(date) + std::chrono::hours(h) + std::chrono::minutes(mi) +
         std::chrono::seconds(s) + std::chrono::milliseconds(ms);
}

// Derives the state from the recent rows alone: "running" for a fresh attempt still marked
// started, otherwise "idle" or "stopped" by the age of the latest activity. The current time is
// passed in, so one answer can judge all stations by the same moment.
StationState StateOf(const production::StationSummary& station, Clock::time_point now) {
  std::optional<Clock::time_point> newestStart, lastActivity;
  for (const TrailRow& r : station.recent) {
    for (const std::string* t : {&r.startedUtc, &r.finishedUtc}) {
      // A time that doesn't parse, such as the empty finish of an open attempt, is skipped and
      // doesn't count as activity.
      const auto when = ParseTrailTime(*t);
      if (when && (!lastActivity || *when > *lastActivity)) lastActivity = when;
    }
    const auto started = ParseTrailTime(r.startedUtc);
    // Only a row still marked "started" can make the station running; a finished row counts
    // through lastActivity.
    if (r.result == "started" && started && (!newestStart || *started > *newestStart))
      newestStart = started;
  }
  // An open attempt older than the window no longer counts as running, so one that was never
  // finished can't hold the station in that state. Running carries no idle time.
  if (newestStart && now - *newestStart < kActiveWindow) return {"running", std::nullopt};
  // Without a single readable time there is nothing to measure from, so the idle time stays
  // absent.
  if (!lastActivity) return {"stopped", std::nullopt};
  const auto idle = std::chrono::duration_cast<std::chrono::seconds>(now - *lastActivity);
  // A trail time ahead of this clock would give a negative idle time; it is shown as 0 and the
  // station counts as idle.
  const std::int64_t seconds = std::max<std::int64_t>(0, idle.count());
  return {idle < kActiveWindow ? "idle" : "stopped", seconds};
}

// One attempt as JSON. With withFields the two stored records are decoded and compared as well,
// which the station and search lists leave out.
Json AttemptJson(const TrailRow& row, bool withFields) {
  Json j{{"id", row.id},
         {"serial", row.serial},
         {"station", row.station},
         {"instance", row.deviceInstance},
         {"chip", row.chip},
         {"result", row.result},
         {"started", row.startedUtc},
         {"finished", row.finishedUtc},
         {"order", row.order},
         {"operator", row.operatorName},
         {"template", row.templateName},
         {"templateSha256", row.templateSha256},
         {"programVersion", row.programVersion},
         {"backup", row.backup},
         {"error", row.error}};
  if (withFields) {
    Json fields = Json::array();
    // Both records must decode before they can be compared. If either is missing or malformed,
    // "fields" is still present but an empty array, so readers need not test for the key.
    const auto before = RecordFromHex(row.beforeHex), after = RecordFromHex(row.afterHex);
    if (before && after) {
      for (const cli::FieldDifference& d : cli::Differences(*before, *after, true))
        fields.push_back({{"field", d.field}, {"before", d.before}, {"after", d.after}});
    }
    j["fields"] = std::move(fields);
  }
  return j;
}

Json LineJson(const std::vector<production::StationSummary>& stations, bool hasOrders,
              Clock::time_point now) {
  Json list = Json::array();
  for (const production::StationSummary& s : stations) {
    const StationState state = StateOf(s, now);
    Json recent = Json::array();
    for (const TrailRow& r : s.recent) recent.push_back(AttemptJson(r, false));
    // Failed is what remains of the attempts after the verified and open ones: 10 attempts with 7
    // verified and 1 open give 2 failed.
    const std::int64_t verified = Verified(s.results);
    // Order and operator come from the first recent row, or are empty texts when the station has
    // none. An absent idle time becomes null, which keeps it distinct from 0 seconds.
    list.push_back({{"name", s.station},
                    {"state", state.state},
                    {"idleSeconds", state.idleSeconds ? Json(*state.idleSeconds) : Json()},
                    {"order", s.recent.empty() ? std::string() : s.recent.front().order},
                    {"operator", s.recent.empty() ? std::string() : s.recent.front().operatorName},
                    {"attempts", s.attempts},
                    {"verified", verified},
                    {"failed", s.attempts - verified - s.open},
                    {"open", s.open},
                    {"results", Results(s.results)},
                    {"recent", std::move(recent)}});
  }
  return {{"now", production::UtcText(now)},
          {"database", {{"ok", true}}},
          {"orders", hasOrders},
          {"stations", std::move(list)}};
}

Json OrdersJson(const std::vector<production::OrderListing>& orders, bool hasOrders) {
  Json list = Json::array();
  for (const production::OrderListing& o : orders) {
    // A missing count is sent as null, so the page can tell "no count known" from a count of 0.
    list.push_back({{"name", o.name},
                    {"attempts", o.attempts},
                    {"verified", o.verified},
                    {"count", o.count ? Json(*o.count) : Json()},
                    {"first", o.firstStartedUtc},
                    {"last", o.lastStartedUtc}});
  }
  return {{"database", {{"ok", true}}}, {"orders", hasOrders}, {"list", std::move(list)}};
}

// Combines the yield figures with the order's own data. Without a name the figures stand for the
// whole trail: "order" is null and "wholeTrail" is true.
Json OrderJson(const std::optional<std::string>& name, const production::YieldRow& y,
               const production::OrderSummary& o) {
  Json hours = Json::array();
  for (const production::HourCounts& h : o.hours)
    hours.push_back({{"hour", h.hourUtc}, {"verified", h.verified}, {"failed", h.failed}});
  // By kind as the yield counts them: every verified result as one, each failure by its text.
  Json results = Json::object();
  // Kinds with a count of zero are left out of the results, here and for the open attempts below.
  if (y.verified > 0) results["verified"] = y.verified;
  std::int64_t failed = 0;
  for (const auto& [result, n] : y.failed) {
    results[result] = n;
    // The total is summed from the same entries that fill the results, so the two agree.
    failed += n;
  }
  if (y.open > 0) results["started"] = y.open;
  // A figure that can't be given is sent as null and not as 0, which would read as a real yield or
  // rate.
  const auto optional = [](std::optional<double> v) { return v ? Json(*v) : Json(); };
  // Progress is boards verified of the boards the order was begun for.
  Json progress;
  // Progress stays null without a count, and a count of 0 must not reach the division. 45 verified
  // boards of 60 give 0.75; boards are used here, not attempts, so a repeated board doesn't count
  // twice.
  if (o.count && *o.count > 0)
    progress = static_cast<double>(y.verifiedBoards) / static_cast<double>(*o.count);
  return {{"database", {{"ok", true}}},
          {"order", name ? Json(*name) : Json()},
          {"wholeTrail", !name.has_value()},
          {"count", o.count ? Json(*o.count) : Json()},
          {"progress", progress},
          {"templateSha256", o.templateSha256},
          {"created", o.createdUtc},
          {"attempts", y.attempts},
          {"verified", y.verified},
          {"failed", failed},
          {"open", y.open},
          {"results", std::move(results)},
          {"boards", y.boards},
          {"firstPassBoards", y.firstPassBoards},
          {"verifiedBoards", y.verifiedBoards},
          {"firstPassYield", optional(y.FirstPassYield())},
          {"boardsPerHour", optional(y.BoardsPerHour())},
          {"first", y.firstStartedUtc},
          {"last", y.lastFinishedUtc},
          {"hours", std::move(hours)}};
}

// Each attempt carries its field differences here, unlike in the search and station lists. The
// caller decides the page and whether more follow.
Json BoardJson(const std::vector<TrailRow>& rows, std::size_t page, bool more) {
  Json list = Json::array();
  for (const TrailRow& r : rows) list.push_back(AttemptJson(r, true));
  return {
      {"database", {{"ok", true}}}, {"page", page}, {"more", more}, {"attempts", std::move(list)}};
}

Json SearchJson(std::string_view prefix, const std::vector<TrailRow>& rows) {
  Json list = Json::array();
  for (const TrailRow& r : rows) list.push_back(AttemptJson(r, false));
  return {{"database", {{"ok", true}}}, {"prefix", prefix}, {"attempts", std::move(list)}};
}

Json ErrorJson(std::string_view error, bool databaseOk) {
  Json database{{"ok", databaseOk}};
  // The error is repeated under "database" only when the database is the cause; a request that
  // failed for another reason leaves the database shown as ok.
  if (!databaseOk) database["error"] = error;
  return {{"error", error}, {"database", std::move(database)}};
}

std::string BrowserJson(const Json& value) {
  // The replace handler puts U+FFFD in place of invalid UTF-8. The default handler would throw,
  // and a single bad byte in a trail text would then cost the whole answer.
  const std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // These three appear only inside strings in JSON text, so an escape is always valid there.
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace kl80x::dashboard
