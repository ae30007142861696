// SPDX-License-Identifier: MIT
#include "kl80x/port/reply_timeout.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace kl80x::port {

// The environment is read afresh on each call; unset, empty, malformed or out-of-range text gives
// the default.
std::chrono::milliseconds ReplyTimeout() {
  const char* v = std::getenv("ZEBL_REPLY_TIMEOUT_MS");
  if (!v || !*v) return kDefaultReplyTimeout;
  const std::string_view text(v);
  long long ms = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), ms);
  // Parsing stops at the first non-digit, so "500ms" gives 500 but leaves end before the "m" and
  // is refused.
  if (error != std::errc() || end != text.data() + text.size() || ms < 1 || ms > 600000)
    return kDefaultReplyTimeout;
  return std::chrono::milliseconds(ms);
}

}  // namespace kl80x::port
