// SPDX-License-Identifier: MIT
// The trail as the server reaches it: one read-only reader, opened again after any failure (a
// restarted server, a replaced file), at most once a second so that a dead database is not
// hammered by every poll.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "kl80x/production/trail_queries.h"

namespace kl80x::dashboard {

enum class TrailOutcome { Ok, NotFound, Unreachable };

class TrailSource {
 public:
  explicit TrailSource(std::string url) : url_(std::move(url)) {}

  // Runs `query` on the reader. It returns false with `error` empty for "no such thing", false
  // with `error` set for a failure, after which the reader is dropped. Unreachable: `error` says
  // why.
  TrailOutcome With(const std::function<bool(production::TrailReader&, std::string&)>& query,
                    std::string& error);

 private:
  std::mutex mutex_;  // one query at a time on the one connection
  std::string url_;
  std::unique_ptr<production::TrailReader> reader_;
  std::chrono::steady_clock::time_point lastOpen_{};
  bool opened_ = false;
  std::string lastError_;
};

}  // namespace kl80x::dashboard
