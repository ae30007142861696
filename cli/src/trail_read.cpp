// SPDX-License-Identifier: MIT
#include "trail_read.h"

#include <memory>

namespace kl80x::cli {

// Opens the store, then queries it; || skips the query when opening fails, and either step leaves
// its reason in `error`. The store goes when the function returns, and the rows are returned by
// value.
tl::expected<std::vector<production::Attempt>, std::string> ReadTrail(
    const std::string& db, const production::AuditQuery& query) {
  std::unique_ptr<production::AuditStore> store;
  std::string error;
  std::vector<production::Attempt> rows;
  if (!production::OpenAuditStore(db, {.readOnly = true}, store, error) ||
      !store->Query(query, rows, error))
    return tl::make_unexpected(error);
  return rows;
}

}  // namespace kl80x::cli
