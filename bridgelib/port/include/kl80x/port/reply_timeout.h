// SPDX-License-Identifier: MIT
// How long a driver port waits for the bridge to answer one request before it gives up with
// error 121, the same on every backend.
#pragma once

#include <chrono>

namespace kl80x::port {

// $ZEBL_REPLY_TIMEOUT_MS when set to a number from 1 to 600000, else kDefaultReplyTimeout.
inline constexpr std::chrono::milliseconds kDefaultReplyTimeout{5000};
std::chrono::milliseconds ReplyTimeout();

}  // namespace kl80x::port
