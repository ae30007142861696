// SPDX-License-Identifier: MIT
// The dashboard's data as JSON: what the pages show and what another system reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kl80x/production/trail_queries.h"

namespace kl80x::dashboard {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::system_clock;

// A station is "running" while it has an attempt open that started within this time, "idle"
// until it has done nothing for this long, and "stopped" after that. The trail has no record of
// a station's process, so its state is read from its attempts.
inline constexpr std::chrono::minutes kActiveWindow{10};

struct StationState {
  std::string state;                        // "running", "idle" or "stopped"
  std::optional<std::int64_t> idleSeconds;  // since its last activity, when not running
};
StationState StateOf(const production::StationSummary& station, Clock::time_point now);

// "YYYY-MM-DDTHH:MM:SS.mmmZ" (the trail's times) as a time; nullopt for anything else.
std::optional<Clock::time_point> ParseTrailTime(std::string_view text);

// One attempt; `withFields` adds the record's fields that the attempt changed.
Json AttemptJson(const production::TrailRow& row, bool withFields);
Json LineJson(const std::vector<production::StationSummary>& stations, bool hasOrders,
              Clock::time_point now);
Json OrdersJson(const std::vector<production::OrderListing>& orders, bool hasOrders);
// `name` nullopt: the whole trail, for a trail without orders. The figures are the yield's, the
// same as `audit --summary` gives; the hours come from `order`.
Json OrderJson(const std::optional<std::string>& name, const production::YieldRow& yield,
               const production::OrderSummary& order);
Json BoardJson(const std::vector<production::TrailRow>& rows, std::size_t page, bool more);
Json SearchJson(std::string_view prefix, const std::vector<production::TrailRow>& rows);
// The body of a failed request: {"error": …, "database": {"ok": …}}.
Json ErrorJson(std::string_view error, bool databaseOk);

// The JSON text to serve: bytes that are not UTF-8 become U+FFFD, and "<", ">" and "&" are
// written as \u escapes, so that no reading of the body as markup finds a tag in it.
std::string BrowserJson(const Json& value);

}  // namespace kl80x::dashboard
