// SPDX-License-Identifier: MIT
// Who may read the dashboard: the address it listens on, the token, and the browser sessions
// that a login opened.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kl80x::dashboard {

struct ListenAddress {
  std::string host;  // an IPv4 address, "localhost", or an IPv6 address without brackets
  int port = 8080;
};

// "HOST:PORT", "[IPV6]:PORT"; port 0 asks the system for a free one. nullopt with `error` set
// for anything else.
std::optional<ListenAddress> ParseListen(std::string_view text, std::string& error);

// Only 127.0.0.1, ::1 and "localhost" may be served without a token: any other address, even
// elsewhere in 127.0.0.0/8, is taken as meant for other machines.
bool NeedsToken(const ListenAddress& address);

// Equal texts, in a time that depends only on the lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// The token from `path`: a regular file of this user that nobody else may read or write,
// holding one line of at least kMinTokenLength visible characters.
inline constexpr std::size_t kMinTokenLength = 16;
bool ReadTokenFile(const std::string& path, std::string& token, std::string& error);

// 32 random bytes from the system's generator, as 64 hex digits.
std::string RandomHex();

// The sessions that a login opened (the value of the session cookie), at most kMaxSessions; the
// oldest is dropped for a new one. Thread-safe.
class Sessions {
 public:
  static constexpr std::size_t kMaxSessions = 64;
  std::string Open();
  bool Valid(std::string_view session) const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> sessions_;
};

// A login link that works once.
class OneTimeLogin {
 public:
  OneTimeLogin() : secret_(RandomHex()) {}
  const std::string& Secret() const { return secret_; }
  // True only for the first call with the secret.
  bool Use(std::string_view secret);

 private:
  std::mutex mutex_;
  std::string secret_;
  bool used_ = false;
};

}  // namespace kl80x::dashboard
