// SPDX-License-Identifier: MIT
// audit: the production trail, which bridge got which serial, when, where, and with what result.
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "kl80x/cli/cli.h"
#include "kl80x/cli/exit_codes.h"
#include "kl80x/cli/json_result.h"
#include "kl80x/production/audit_store.h"
#include "kl80x/production/text.h"

namespace kl80x::cli {
namespace {

namespace prod = kl80x::production;

struct AuditOptions {
  std::string db;
  std::optional<std::string> serial;
  std::optional<std::string> since;
  std::optional<std::string> station;
  bool json = false;
};

int RunAudit(const AuditOptions& o) {
  prod::AuditQuery query;
  query.serial = o.serial;
  query.station = o.station;
  if (o.since) {
    query.sinceUtc = prod::ParseUtcText(*o.since);
    if (!query.sinceUtc) {
      return Fail(o.json, kExitUsage,
                  "audit: --since " + *o.since +
                      ": not a UTC time such as 2026-12-18, 2026-12-18T09:30:00 or "
                      "2026-12-18T09:30:00.250Z");
    }
  }
  std::unique_ptr<prod::AuditStore> store;
  std::string error;
  std::vector<prod::Attempt> rows;
  // Read-only: a mistyped path or an empty database is refused, never created.
  if (!prod::OpenAuditStore(o.db, {.readOnly = true}, store, error) ||
      !store->Query(query, rows, error)) {
    return Fail(o.json, kExitDeviceFailure, "audit: " + error);
  }

  if (o.json) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const prod::Attempt& a : rows) {
      list.push_back({{"id", a.id},
                      {"serial", a.serial},
                      {"station", a.station},
                      {"started", a.startedUtc},
                      {"finished", a.finishedUtc},
                      {"instance", a.deviceInstance},
                      {"chip", a.chip},
                      {"result", prod::ResultText(a.result)},
                      {"error", a.error},
                      {"before", a.beforeHex},
                      {"after", a.afterHex}});
    }
    return PrintJsonResult({{"attempts", list}}, kExitSuccess);
  }
  std::vector<std::vector<std::string>> table{
      {"ID", "SERIAL", "STATION", "STARTED (UTC)", "INSTANCE", "CHIP", "RESULT", "ERROR"}};
  std::map<std::string_view, std::size_t> counts;
  for (const prod::Attempt& a : rows) {
    table.push_back({std::to_string(a.id), a.serial, a.station, a.startedUtc,
                     std::to_string(a.deviceInstance), a.chip,
                     std::string(prod::ResultText(a.result)), a.error});
    ++counts[prod::ResultText(a.result)];
  }
  std::cout << prod::AlignColumns(table);
  std::cout << rows.size() << " attempt(s)";
  const char* separator = ": ";
  for (const auto& [result, n] : counts) {
    std::cout << separator << n << " " << result;
    separator = ", ";
  }
  std::cout << "\n";
  return kExitSuccess;
}

}  // namespace

void RegisterAudit(CLI::App& app, CliContext& context) {
  auto o = std::make_shared<AuditOptions>();
  CLI::App* audit = app.add_subcommand(
      "audit",
      "Show the production trail: every attempt with its serial, station, time and result");
  audit->add_option("--db", o->db,
                    "postgresql://... for a shared server, or a SQLite file (default "
                    "$XDG_DATA_HOME/kl80x/production.sqlite)");
  audit->add_option("--serial", o->serial, "Only the attempt with this serial number");
  audit->add_option(
      "--since", o->since,
      "Only attempts started at or after this UTC time (to the millisecond, as the trail "
      "prints it)");
  audit->add_option("--station", o->station, "Only attempts of this station");
  audit->add_flag("--json", o->json,
                  "Print one JSON object, the attempts in \"attempts\" with the records before "
                  "and after in hex");
  audit->callback([&context, o] { context.exitCode = RunAudit(*o); });
}

}  // namespace kl80x::cli
