// SPDX-License-Identifier: MIT
#include "kl80x/dashboard/access.h"

#include <algorithm>
#include <charconv>

namespace kl80x::dashboard {

// Decides where the dashboard listens, whether that address demands a token, and whether a secret
// that a caller presents is right. Parsing fills a ListenAddress, whose host text alone then
// settles the need for a token. Session values and the one-time login secret both come from
// RandomHex and are checked with ConstantTimeEqual, so the time of a refusal does not tell how
// many characters matched. The session list and the used flag are each guarded by the mutex of
// their own object, so concurrent requests may call in.
std::optional<ListenAddress> ParseListen(std::string_view text, std::string& error) {
  ListenAddress out;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    // The size test comes before the character test, so "[::1]" with nothing after the bracket is
    // refused without reading past the end.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      error = "--listen " + std::string(text) + ": not [IPV6]:PORT";
      return std::nullopt;
    }
    // For "[::1]:8080" the closing bracket is at index 4, so the host is the 3 characters from
    // index 1, "::1", and the port text starts at index 6.
    out.host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    // The first and the last colon must be the same one. A bare "::1:8080" is refused because
    // nothing tells where the address ends and the port begins.
    if (colon == std::string_view::npos || text.find(':') != colon) {
      error = "--listen " + std::string(text) + ": not HOST:PORT (an IPv6 address in brackets)";
      return std::nullopt;
    }
    out.host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
  }
  // This checks only the characters, not that the host exists or is a well-formed address. An
  // empty host, as in ":8080", fails. The colon is allowed for the bracketed form; the other
  // branch has already split at its only one.
  const bool hostOk =
      !out.host.empty() && std::all_of(out.host.begin(), out.host.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               c == '.' || c == ':' || c == '-';
      });
  int value = -1;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first character that is no digit, so the end has to be compared too:
  // "80x" parses as 80 but leaves the "x". Numbers too large for an int come back as an error in
  // `ec`, and "-1" parses but falls to the range test.
  if (!hostOk || port.empty() || ec != std::errc() || end != port.data() + port.size() ||
      value < 0 || value > 65535) {
    error = "--listen " + std::string(text) + ": not HOST:PORT with a port of 0 to 65535";
    return std::nullopt;
  }
  out.port = value;
  return out;
}

// Compares the text as written and resolves nothing, so another spelling such as "LOCALHOST" or
// "0:0:0:0:0:0:0:1" needs a token.
bool NeedsToken(const ListenAddress& address) {
  return !(address.host == "127.0.0.1" || address.host == "::1" || address.host == "localhost");
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Every byte of the longer text is looked at, whatever the first difference.
  const std::size_t n = std::max(a.size(), b.size());
  // The lengths count as a difference from the start. Without this, a text and the same text
  // followed by zero bytes would compare equal, since the shorter one is padded with zeros below.
  unsigned difference = a.size() == b.size() ? 0u : 1u;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    // Differences are gathered with OR and never cleared, so one mismatch anywhere stays until the
    // end, and there is no early return to time.
    difference |= static_cast<unsigned>(x ^ y);
  }
  return difference == 0;
}

std::string Sessions::Open() {
  // The value is drawn before the lock is taken, so other threads do not wait for the random
  // source, and an exception from RandomHex leaves the list as it was.
  std::string session = RandomHex();
  std::lock_guard lock(mutex_);
  // The front is the oldest session because new ones go to the back. Dropping it before the push
  // keeps the list at 64 or fewer, and whoever held that session must log in again.
  if (sessions_.size() >= kMaxSessions) sessions_.pop_front();
  sessions_.push_back(session);
  return session;
}

bool Sessions::Valid(std::string_view session) const {
  std::lock_guard lock(mutex_);
  bool found = false;
  // The loop goes on after a match, so the time does not show which session matched.
  for (const std::string& s : sessions_) found |= ConstantTimeEqual(s, session);
  return found;
}

bool OneTimeLogin::Use(std::string_view secret) {
  std::lock_guard lock(mutex_);
  // The test and the setting of the flag happen under one lock, so of two simultaneous calls with
  // the right secret only one succeeds. A wrong secret returns without setting the flag, so the
  // link still works afterwards.
  if (used_ || !ConstantTimeEqual(secret_, secret)) return false;
  used_ = true;
  return true;
}

}  // namespace kl80x::dashboard
