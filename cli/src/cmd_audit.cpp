// SPDX-License-Identifier: MIT
// audit: the production trail, which bridge got which serial, when, where, and with what result;
// as a table, JSON or CSV, and its yield per station and per order.
#include <cmath>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "csv_text.h"
#include "kl80x/cli/cli.h"
#include "kl80x/cli/exit_codes.h"
#include "kl80x/cli/json_result.h"
#include "kl80x/production/audit_store.h"
#include "kl80x/production/text.h"
#include "kl80x/production/trail_queries.h"
#include "trail_read.h"

namespace kl80x::cli {
namespace {

namespace prod = kl80x::production;

// Reads the production trail and prints its attempts as a table, JSON or CSV, or their yield as a
// table or JSON. RegisterAudit lets the parser fill one AuditOptions, which its callback hands to
// RunAudit. That passes a summary on to RunSummary and otherwise turns the options into a query,
// refusing bad values before the trail is read. kColumns drives both the JSON and the CSV output,
// while the table names its own columns. Each path returns an exit code, which the callback stores
// in the context.
struct AuditOptions {
  std::string db;
  std::optional<std::string> serial;
  std::optional<std::string> since;
  std::optional<std::string> until;
  std::optional<std::string> station;
  std::optional<std::string> result;
  std::optional<std::uint32_t> instance;
  // Unset means no filter; an empty string is a filter of its own, for the attempts that belong to
  // no order.
  std::optional<std::string> order;
  bool json = false;
  bool csv = false;
  bool summary = false;
};

// The columns of an attempt, in the order JSON and CSV give them; JSON writes `number` ones as
// numbers.
struct Column {
  // Serves as the JSON key and as the CSV header, so renaming one changes both formats for whoever
  // reads them.
  const char* key;
  bool number;
  // A plain function pointer: the lambdas in kColumns convert to it because they capture nothing.
  std::string (*text)(const prod::Attempt&);
};
// A row added here shows up in JSON and CSV at that position; the table in RunAudit has its own
// list and stays as it is.
const Column kColumns[] = {
    {"id", true, [](const prod::Attempt& a) { return std::to_string(a.id); }},
    {"serial", false, [](const prod::Attempt& a) { return a.serial; }},
    {"station", false, [](const prod::Attempt& a) { return a.station; }},
    {"started", false, [](const prod::Attempt& a) { return a.startedUtc; }},
    {"finished", false, [](const prod::Attempt& a) { return a.finishedUtc; }},
    {"instance", true, [](const prod::Attempt& a) { return std::to_string(a.deviceInstance); }},
    {"chip", false, [](const prod::Attempt& a) { return a.chip; }},
    {"result", false,
     [](const prod::Attempt& a) { return std::string(prod::ResultText(a.result)); }},
    {"error", false, [](const prod::Attempt& a) { return a.error; }},
    {"before", false, [](const prod::Attempt& a) { return a.beforeHex; }},
    {"after", false, [](const prod::Attempt& a) { return a.afterHex; }},
    {"order", false, [](const prod::Attempt& a) { return a.order; }},
    {"template", false, [](const prod::Attempt& a) { return a.templateName; }},
    {"templateSha256", false, [](const prod::Attempt& a) { return a.templateSha256; }},
    {"operator", false, [](const prod::Attempt& a) { return a.operatorName; }},
    {"version", false, [](const prod::Attempt& a) { return a.programVersion; }},
};

// Every result the trail records, in the store's order (the enumeration counts up from 0).
std::vector<std::string> KnownResults() {
  std::vector<std::string> known;
  // Has no upper bound of its own: it ends at the first value whose text is "unknown", so the
  // enumeration must have no gap and each real result needs a text other than that.
  for (int i = 0;; ++i) {
    const std::string_view text = prod::ResultText(static_cast<prod::AttemptResult>(i));
    if (text == "unknown") return known;
    known.emplace_back(text);
  }
}

// The message for a time option that is not a UTC time.
std::string NotUtc(const char* name, const std::string& text) {
  return std::string("audit: ") + name + " " + text +
         ": not a UTC time such as 2026-12-18, 2026-12-18T09:30:00 or 2026-12-18T09:30:00.250Z";
}

// A value with one decimal, or "" (shown as "-") for none.
std::string OneDecimal(std::optional<double> value, const char* unit = "") {
  if (!value) return "";
  // Rounds once, in whole tenths, so that a carry reaches the integer part: 99.96 becomes 1000
  // tenths and prints as "100.0". The value must not be negative, because the remainder would then
  // bring its own minus sign.
  const long long tenths = std::llround(*value * 10.0);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + unit;
}

// Joins the failure counts into one table cell, such as "2 write failed, 1 read failed" for two
// entries; a row without failures gives an empty cell.
std::string FailedText(const prod::YieldRow& row) {
  std::string text;
  for (const auto& [result, n] : row.failed)
    text += (text.empty() ? "" : ", ") + std::to_string(n) + " " + result;
  return text;
}

// Builds the fields that station, order and total rows share. The yield stays the plain ratio
// here, 0.95 where the table prints 95.0%.
nlohmann::ordered_json YieldJson(const prod::YieldRow& row) {
  // Starts as an object so that a row without failures gives {} and not null.
  nlohmann::ordered_json failed = nlohmann::ordered_json::object();
  for (const auto& [result, n] : row.failed) failed[result] = n;
  // A figure that cannot be computed becomes null, which keeps it apart from a real 0.
  const auto number = [](std::optional<double> v) -> nlohmann::ordered_json {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  return {{"attempts", row.attempts},
          {"verified", row.verified},
          {"failed", failed},
          {"open", row.open},
          {"boards", row.boards},
          {"firstPassBoards", row.firstPassBoards},
          {"verifiedBoards", row.verifiedBoards},
          {"firstPassYield", number(row.FirstPassYield())},
          {"boardsPerHour", number(row.BoardsPerHour())},
          {"firstStarted", row.firstStartedUtc},
          {"lastFinished", row.lastFinishedUtc}};
}

// Takes just the database, the order and the JSON flag from the options; RegisterAudit makes the
// parser refuse --summary together with the other filters, so none is silently ignored here.
int RunSummary(const AuditOptions& o) {
  const std::string db = o.db.empty() ? prod::DefaultDatabasePath() : o.db;
  std::unique_ptr<prod::TrailReader> reader;
  prod::YieldSummary yield;
  std::string error;
  // The order of the two calls matters: the reader is set by the first, and the short circuit
  // skips the query when opening failed. Either one leaves its reason in the same error text.
  if (!prod::OpenTrailReader(db, reader, error) ||
      !reader->Yield({.order = o.order}, yield, error)) {
    return Fail(o.json, kExitDeviceFailure, "audit: " + error);
  }
  if (o.json) {
    nlohmann::ordered_json out = {{"stations", nlohmann::ordered_json::array()},
                                  {"orders", nlohmann::ordered_json::array()},
                                  {"total", YieldJson(yield.total)}};
    for (const prod::YieldRow& row : yield.stations) {
      // The name goes in first and update() appends the rest, since ordered_json keeps insertion
      // order; each object therefore opens with its station or order.
      nlohmann::ordered_json j = {{"station", row.station}};
      j.update(YieldJson(row));
      out["stations"].push_back(j);
    }
    for (const prod::YieldRow& row : yield.orders) {
      nlohmann::ordered_json j = {{"order", row.order}};
      j.update(YieldJson(row));
      out["orders"].push_back(j);
    }
    return PrintJsonResult(out, kExitSuccess);
  }
  std::vector<std::vector<std::string>> table{
      {"", "ATTEMPTS", "VERIFIED", "FAILED", "OPEN", "BOARDS", "FIRST PASS", "YIELD", "BOARDS/H"}};
  // Adds one row in the order of the header above. The yield is scaled to percent only when there
  // is one, so a row without a finished first attempt shows no value instead of 0.0%.
  const auto add = [&table](std::string name, const prod::YieldRow& row) {
    table.push_back(
        {std::move(name), std::to_string(row.attempts), std::to_string(row.verified),
         FailedText(row), std::to_string(row.open), std::to_string(row.boards),
         std::to_string(row.firstPassBoards),
         OneDecimal(row.FirstPassYield() ? std::optional<double>(*row.FirstPassYield() * 100.0)
                                         : std::nullopt,
                    "%"),
         OneDecimal(row.BoardsPerHour())});
  };
  table.front().front() = "STATION";
  for (const prod::YieldRow& row : yield.stations) add(row.station, row);
  if (!yield.orders.empty()) {
    // A heading of a single cell inside the same table, so that the order rows share the column
    // widths of the station rows.
    table.push_back({"ORDER"});
    for (const prod::YieldRow& row : yield.orders)
      add(row.order.empty() ? "(no order)" : row.order, row);
  }
  add("all", yield.total);
  std::cout << prod::AlignColumns(table);
  std::cout << "Yield: boards verified on their first attempt / boards whose first attempt has "
               "finished; a board is a bridge of one order at one station. Boards/h: boards "
               "verified per hour from the first start to the last finish.\n";
  return kExitSuccess;
}

int RunAudit(const AuditOptions& o) {
  if (o.summary) return RunSummary(o);
  prod::AuditQuery query;
  query.serial = o.serial;
  query.station = o.station;
  query.order = o.order;
  query.instance = o.instance;
  // The assignment inside the condition both stores the parsed time and tests it: text that does
  // not parse leaves the optional empty and ends in the usage error.
  if (o.since && !(query.sinceUtc = prod::ParseUtcText(*o.since)))
    return Fail(o.json, kExitUsage, NotUtc("--since", *o.since));
  if (o.until && !(query.untilUtc = prod::ParseUtcText(*o.until)))
    return Fail(o.json, kExitUsage, NotUtc("--until", *o.until));
  // The start is inclusive and the end exclusive, so equal times already describe an empty range:
  // --since 2026-12-18 with --until 2026-12-18 is refused, while an end of 2026-12-19 covers that
  // one day.
  if (query.sinceUtc && query.untilUtc && *query.untilUtc <= *query.sinceUtc)
    return Fail(o.json, kExitUsage,
                "audit: --until " + *o.until + " is not after --since " + *o.since +
                    ", so no attempt can match");
  // An unknown result is answered with the list of valid ones, taken from KnownResults so that it
  // follows the enumeration.
  if (o.result && !(query.result = prod::ResultFromText(*o.result))) {
    std::string message = "audit: --result " + *o.result + ": not a result of the trail; they are";
    const char* separator = " ";
    for (const std::string& known : KnownResults()) {
      message += separator + ('"' + known + '"');
      separator = ", ";
    }
    return Fail(o.json, kExitUsage, message);
  }
  const auto read = ReadTrail(o.db, query);
  if (!read) return Fail(o.json, kExitDeviceFailure, "audit: " + read.error());
  // Refers into `read`, which must therefore stay alive until the output is done.
  const std::vector<prod::Attempt>& rows = *read;

  if (o.json) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const prod::Attempt& a : rows) {
      nlohmann::ordered_json item = nlohmann::ordered_json::object();
      for (const Column& c : kColumns) {
        // The numeric branch knows two columns, the id and, for anything else, the device
        // instance. Another column marked `number` needs its own case here, or it would carry the
        // instance number.
        if (c.number)
          item[c.key] = c.key == std::string_view("id") ? nlohmann::ordered_json(a.id)
                                                        : nlohmann::ordered_json(a.deviceInstance);
        else
          item[c.key] = c.text(a);
      }
      list.push_back(std::move(item));
    }
    return PrintJsonResult({{"attempts", list}}, kExitSuccess);
  }
  if (o.csv) {
    std::vector<std::string> header;
    for (const Column& c : kColumns) header.emplace_back(c.key);
    // Header and records walk the same kColumns, which keeps each field under its name; `number`
    // plays no part, as CSV carries text alone.
    std::cout << CsvRecord(header);
    for (const prod::Attempt& a : rows) {
      std::vector<std::string> fields;
      for (const Column& c : kColumns) fields.push_back(c.text(a));
      std::cout << CsvRecord(fields);
    }
    // Output is buffered, so a write error such as a full disk may surface only at the flush.
    // Checking it keeps a cut-off CSV from ending with the success code.
    if (std::string error; !FlushStandardOutput(error))
      return Fail(false, kExitDeviceFailure, "audit: " + error);
    return kExitSuccess;
  }
  std::vector<std::vector<std::string>> table{
      {"ID", "SERIAL", "STATION", "STARTED (UTC)", "INSTANCE", "CHIP", "RESULT", "ERROR"}};
  // The keys are views and not copies, so the text ResultText returns must outlive this map. Being
  // sorted, it lists the counts alphabetically: "3 attempt(s): 2 verified, 1 write failed".
  std::map<std::string_view, std::size_t> counts;
  for (const prod::Attempt& a : rows) {
    table.push_back({std::to_string(a.id), a.serial, a.station, a.startedUtc,
                     std::to_string(a.deviceInstance), a.chip,
                     std::string(prod::ResultText(a.result)), a.error});
    ++counts[prod::ResultText(a.result)];
  }
  std::cout << prod::AlignColumns(table);
  std::cout << rows.size() << " attempt(s)";
  // Starts as a colon and turns into a comma after the first count; with no attempts neither is
  // printed and the line reads "0 attempt(s)".
  const char* separator = ": ";
  for (const auto& [text, n] : counts) {
    std::cout << separator << n << " " << text;
    separator = ", ";
  }
  std::cout << "\n";
  return kExitSuccess;
}

}  // namespace

void RegisterAudit(CLI::App& app, CliContext& context) {
  // Shared because the parser writes into these fields after this function has returned; the
  // callback's copy of the pointer keeps them alive. The context is captured by reference and must
  // outlive the app.
  auto o = std::make_shared<AuditOptions>();
  CLI::App* audit = app.add_subcommand(
      "audit",
      "Show the production trail: every attempt with its serial, station, time and result");
  audit->add_option("--db", o->db,
                    "postgresql://... for a shared server, or a SQLite file (default "
                    "$XDG_DATA_HOME/kl80x/production.sqlite)");
  CLI::Option* serial =
      audit->add_option("--serial", o->serial, "Only the attempt with this serial number");
  CLI::Option* since = audit->add_option(
      "--since", o->since,
      "Only attempts started at or after this UTC time (to the millisecond, as the trail "
      "prints it)");
  CLI::Option* until =
      audit->add_option("--until", o->until, "Only attempts started before this UTC time");
  CLI::Option* station =
      audit->add_option("--station", o->station, "Only attempts of this station");
  CLI::Option* result =
      audit->add_option("--result", o->result,
                        "Only attempts with this result (\"verified\", \"write failed\", ...)");
  audit->add_option("--order", o->order,
                    "Only attempts of this work order (\"\" for those of no order); with "
                    "--summary, only its yield");
  CLI::Option* instance = audit->add_option("--instance", o->instance,
                                            "Only attempts on the bridge with this device-instance "
                                            "number");
  CLI::Option* json = audit->add_flag(
      "--json", o->json,
      "Print one JSON object, the attempts in \"attempts\" with the records before and after in "
      "hex");
  CLI::Option* csv = audit->add_flag(
      "--csv", o->csv,
      "Print the attempts as CSV (RFC 4180, CR LF); a field that a spreadsheet would take as a "
      "formula starts with '");
  // CLI11 applies an exclusion in both directions, so stating it on one of the two options is
  // enough.
  csv->excludes(json);
  audit
      ->add_flag("--summary", o->summary,
                 "Print the yield per station and per order instead of the attempts (with --json: "
                 "in \"stations\", \"orders\" and \"total\")")
      ->excludes(csv)
      ->excludes(serial)
      ->excludes(since)
      ->excludes(until)
      ->excludes(station)
      ->excludes(result)
      ->excludes(instance);
  audit->callback([&context, o] { context.exitCode = RunAudit(*o); });
}

}  // namespace kl80x::cli
