// SPDX-License-Identifier: MIT
#include "trail_source.h"

namespace kl80x::dashboard {
namespace {

// Shortest time between two attempts to open the reader, measured from the last attempt whether it
// worked or not.
constexpr auto kReopenInterval = std::chrono::seconds(1);

}  // namespace

TrailOutcome TrailSource::With(
    const std::function<bool(production::TrailReader&, std::string&)>& query, std::string& error) {
  std::lock_guard lock(mutex_);
  if (reader_ && !reader_->Healthy()) reader_.reset();
  if (!reader_) {
    const auto now = std::chrono::steady_clock::now();
    // opened_ lets the first call through whatever the clock reads; later calls inside the
    // interval get the stored error without touching the database.
    if (opened_ && now - lastOpen_ < kReopenInterval) {
      error = lastError_;
      return TrailOutcome::Unreachable;
    }
    opened_ = true;
    lastOpen_ = now;
    std::string why;
    if (!production::OpenTrailReader(url_, reader_, why)) {
      reader_.reset();
      lastError_ = why;
      error = why;
      return TrailOutcome::Unreachable;
    }
  }
  // Cleared first, because an empty error after a false return is what means NotFound.
  error.clear();
  if (query(*reader_, error)) return TrailOutcome::Ok;
  if (error.empty()) return TrailOutcome::NotFound;
  // Whatever failed, the next request starts on a fresh connection.
  reader_.reset();
  lastError_ = error;
  return TrailOutcome::Unreachable;
}

}  // namespace kl80x::dashboard
