// SPDX-License-Identifier: MIT
// The trail as the commands that only read it open it.
#pragma once

#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "kl80x/production/audit_store.h"

namespace kl80x::cli {

// The attempts of the trail at `db` (empty: the default file) that `query` selects. The store is
// opened read-only, so a mistyped path or an empty database is refused, never created; the error
// is the store's.
tl::expected<std::vector<production::Attempt>, std::string> ReadTrail(
    const std::string& db, const production::AuditQuery& query);

}  // namespace kl80x::cli
