// SPDX-License-Identifier: MIT
#include "kl80x/production/audit_store.h"

#include <array>
#include <charconv>
#include <cstdlib>
#include <utility>

#include "kl80x/platform/user_folders.h"
#include "stores.h"

namespace kl80x::production {
namespace {

constexpr std::array<std::pair<AttemptResult, std::string_view>, 6> kResultTexts{{
    {AttemptResult::Started, "started"},
    {AttemptResult::Verified, "verified"},
    {AttemptResult::WriteFailed, "write failed"},
    {AttemptResult::VerificationMismatch, "verification mismatch"},
    {AttemptResult::Interrupted, "interrupted"},
    {AttemptResult::WrittenNotVerified, "written, not verified"},
}};

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool IsPostgresUrl(std::string_view url) {
  return StartsWith(url, "postgresql://") || StartsWith(url, "postgres://");
}

}  // namespace

std::string_view ResultText(AttemptResult result) {
  for (const auto& [r, text] : kResultTexts)
    if (r == result) return text;
  return "unknown";
}

std::optional<AttemptResult> ResultFromText(std::string_view text) {
  for (const auto& [r, t] : kResultTexts)
    if (t == text) return r;
  return std::nullopt;
}

std::string DefaultDatabasePath() {
  std::string error;
  const std::string data = platform::DataDirectory(error);
  return data.empty() ? std::string() : data + "/kl80x/production.sqlite";
}

std::string SqliteFileOf(std::string_view url) {
  if (IsPostgresUrl(url)) return "";
  const std::string path(StartsWith(url, "sqlite:") ? url.substr(7) : url);
  return path.empty() ? DefaultDatabasePath() : path;
}

bool OpenAuditStore(std::string_view url, const StoreOptions& options,
                    std::unique_ptr<AuditStore>& out, std::string& error) {
  detail::Result<std::unique_ptr<AuditStore>> store;
  if (IsPostgresUrl(url)) {
    store = detail::OpenPostgresStore(std::string(url), options);
  } else {
    const bool defaultPath = (StartsWith(url, "sqlite:") ? url.substr(7) : url).empty();
    const std::string path = SqliteFileOf(url);
    if (path.empty()) {
      error = "no database given, and no home folder is known for the default (set HOME)";
      return false;
    }
    store = detail::OpenSqliteStore(path, options, defaultPath);
  }
  if (!store) {
    error = store.error();
    return false;
  }
  out = std::move(*store);
  return true;
}

bool HoldsNoTrailYet(std::string_view error) {
  return error.find(detail::kNoTrailText) != std::string_view::npos;
}

bool OpenAuditStore(std::string_view url, std::unique_ptr<AuditStore>& out, std::string& error) {
  return OpenAuditStore(url, StoreOptions{}, out, error);
}

namespace detail {

std::string ExhaustedText(const SerialPattern& pattern, const std::string& scope) {
  return "no serial number left: the counter of " + scope + " (pattern \"" + pattern.Text() +
         "\") has reached " + std::to_string(pattern.MaxSequence()) +
         " or every remaining serial is taken";
}

std::string NotOpenText(std::int64_t attemptId) {
  return "attempt " + std::to_string(attemptId) +
         " is not open any more (finished, or marked interrupted)";
}

std::string NewerSchemaText(std::int64_t version) {
  return "its schema version " + std::to_string(version) + " is newer than this program's (" +
         std::to_string(kSchemaVersion) + "); use a newer kl80x-cli";
}

std::string UnknownOrderText(const std::string& order) {
  return "order \"" + order + "\" has not been begun in this database";
}

std::string OrderCompleteText(const std::string& order, std::uint64_t count,
                              const OrderProgress& progress) {
  if (progress.open == 0)
    return "order \"" + order + "\" is complete: " + std::to_string(progress.verified) + " of " +
           std::to_string(count) + " boards verified";
  return "order \"" + order + "\" has every one of its " + std::to_string(count) +
         " places taken: " + std::to_string(progress.verified) + " verified and " +
         std::to_string(progress.open) + " still in progress on the stations";
}

std::string AttemptQuerySql(const AuditQuery& query, const std::function<std::string(int)>& param,
                            bool orderColumns, std::vector<std::string>& params) {
  params.clear();
  std::string where;
  const auto term = [&](const std::optional<std::string>& value, const std::string& before,
                        const std::string& after = {}) {
    if (!value) return;
    params.push_back(*value);
    where += (where.empty() ? " WHERE " : " AND ") + before +
             param(static_cast<int>(params.size())) + after;
  };
  term(query.serial, "serial = ");
  term(query.sinceUtc, "started_utc >= ");
  term(query.station, "station = ");
  // The order index holds only the attempts of an order; "no order" is read from the table.
  term(query.order,
       "order_name = ", query.order && !query.order->empty() ? " AND order_name <> ''" : "");
  term(query.result ? std::optional<std::string>(std::string(ResultText(*query.result)))
                    : std::nullopt,
       "result = ");
  term(query.untilUtc, "started_utc < ");
  term(query.instance ? std::optional<std::string>(std::to_string(*query.instance)) : std::nullopt,
       "device_instance = CAST(", " AS BIGINT)");
  const std::string table =
      orderColumns ? "attempts"
                   : "(SELECT *, '' AS order_name, '' AS template_name, '' AS template_sha256, "
                     "'' AS operator_name, '' AS program_version FROM attempts) AS attempts";
  return "SELECT id, serial, station, started_utc, finished_utc, device_instance, chip, "
         "before_hex, after_hex, result, error, order_name, template_name, template_sha256, "
         "operator_name, program_version FROM " +
         table + where + " ORDER BY id";
}

Attempt AttemptFromColumns(const std::function<std::string(int)>& column) {
  const auto integer = [&](int i) {
    const std::string text = column(i);
    std::int64_t v = 0;
    std::from_chars(text.data(), text.data() + text.size(), v);
    return v;
  };
  Attempt a;
  a.id = integer(0);
  a.serial = column(1);
  a.station = column(2);
  a.startedUtc = column(3);
  a.finishedUtc = column(4);
  a.deviceInstance = static_cast<std::uint32_t>(integer(5));
  a.chip = column(6);
  a.beforeHex = column(7);
  a.afterHex = column(8);
  a.result = ResultFromText(column(9)).value_or(AttemptResult::Started);
  a.error = column(10);
  a.order = column(11);
  a.templateName = column(12);
  a.templateSha256 = column(13);
  a.operatorName = column(14);
  a.programVersion = column(15);
  return a;
}

}  // namespace detail
}  // namespace kl80x::production
