#include "kl80x/port/reply_timeout.h"

#include <cstdlib>

namespace kl80x::port {

std::chrono::milliseconds ReplyTimeout() {
  const char* v = std::getenv("ZEBL_REPLY_TIMEOUT_MS");
  if (!v || !*v) return kDefaultReplyTimeout;
  long long ms = 0;
  for (const char* p = v; *p; ++p) {
    if (*p < '0' || *p > '9' || ms > 600000) return kDefaultReplyTimeout;
    ms = ms * 10 + (*p - '0');
  }
  if (ms < 1 || ms > 600000) return kDefaultReplyTimeout;
  return std::chrono::milliseconds(ms);
}

}  // namespace kl80x::port
