// SPDX-License-Identifier: MIT
// The two dialects of the store, and what they share.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kl80x/production/audit_store.h"
#include "sql.h"

namespace kl80x::production::detail {

// `defaultPath`: the file is the default one, which must be private to the user.
Result<std::unique_ptr<AuditStore>> OpenSqliteStore(const std::string& path,
                                                    const StoreOptions& options, bool defaultPath);
Result<std::unique_ptr<AuditStore>> OpenPostgresStore(const std::string& url,
                                                      const StoreOptions& options);

// How many serials already issued (by an overlapping pattern) one allocation steps over before it
// gives up, so that a crowded scope fails instead of running for ever.
inline constexpr int kMaxSkippedSerials = 10000;

// The text recorded, before what the bridge showed, on an attempt its station left open whose
// bridge showed it verified at the station's next start.
inline constexpr std::string_view kVerifiedAfterRestartText = "verified (after restart)";

// The text recorded on an attempt that its station left open.
inline constexpr std::string_view kInterruptedText =
    "the station stopped before this attempt finished; the bridge holds its old record or the "
    "new one";

// What a read-only open says of a database that holds no trail yet.
inline constexpr std::string_view kNoTrailText = "holds no production trail";

std::string ExhaustedText(const SerialPattern& pattern, const std::string& scope);
std::string NotOpenText(std::int64_t attemptId);
std::string NewerSchemaText(std::int64_t version);
std::string UnknownOrderText(const std::string& order);
std::string OrderCompleteText(const std::string& order, std::uint64_t count,
                              const OrderProgress& progress);

// The audit query in both dialects, with one term for each filter that is set and none for the
// others, so that the planner can take the index that fits (a term "? IS NULL OR column = ?"
// hides the column from SQLite's planner, which then reads the whole trail). `param(n)` spells
// the n-th bound parameter; `params` receives the values of the filters that are set, in that
// order, so that a value is only ever bound, never spliced into the text. Without
// `orderColumns` (a trail of schema version 1) the columns that version lacks read as empty.
std::string AttemptQuerySql(const AuditQuery& query, const std::function<std::string(int)>& param,
                            bool orderColumns, std::vector<std::string>& params);

// One row of that query, from the text of its columns.
Attempt AttemptFromColumns(const std::function<std::string(int)>& column);

}  // namespace kl80x::production::detail
