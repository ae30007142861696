// The two implementations of AuditStore, and what they share.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "kl80x/production/audit_store.h"

namespace kl80x::production::detail {

std::unique_ptr<AuditStore> OpenSqliteStore(const std::string& path, std::string& error);
std::unique_ptr<AuditStore> OpenPostgresStore(const std::string& url, std::string& error);

// How many serials already issued (by an overlapping pattern) one allocation steps over before it
// gives up, so that a crowded scope fails instead of running for ever.
inline constexpr int kMaxSkippedSerials = 10000;

// The text recorded on an attempt that its station left open.
inline constexpr std::string_view kInterruptedText =
    "the station stopped before this attempt finished; the bridge holds its old record or the "
    "new one";

std::string ExhaustedText(const SerialPattern& pattern, const std::string& scope);
std::string NotOpenText(std::int64_t attemptId);

}  // namespace kl80x::production::detail
