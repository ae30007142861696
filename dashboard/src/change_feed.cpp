// SPDX-License-Identifier: MIT
#include "change_feed.h"

namespace kl80x::dashboard {

ChangeFeed::Ticket::~Ticket() {
  // A moved-from ticket holds null, so a place is given back once, by the ticket it was last moved
  // into.
  if (feed_ == nullptr) return;
  std::lock_guard lock(feed_->mutex_);
  --feed_->streams_;
}

ChangeFeed::ChangeFeed(Signature signature, std::size_t maxStreams,
                       std::chrono::milliseconds interval)
    : signature_(std::move(signature)),
      maxStreams_(maxStreams),
      interval_(interval),
      poller_([this] { Poll(); }) {}

ChangeFeed::~ChangeFeed() {
  // Poll() returns only once stopping_ is set, so joining without this would hang.
  Stop();
  poller_.join();
}

std::optional<ChangeFeed::Ticket> ChangeFeed::Join() {
  std::lock_guard lock(mutex_);
  if (stopping_ || streams_ >= maxStreams_) return std::nullopt;
  ++streams_;
  changed_.notify_all();  // the poller waits for a first stream
  return std::optional<Ticket>(std::in_place, *this);
}

std::optional<ChangeFeed::Change> ChangeFeed::Wait(std::uint64_t seen,
                                                   std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Join() notifies the same condition, so a wake alone means nothing: the wait goes on until the
  // version differs or the feed stops.
  changed_.wait_for(lock, timeout, [&] { return stopping_ || latest_.version != seen; });
  if (stopping_) return std::nullopt;
  return latest_;
}

void ChangeFeed::Stop() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  changed_.notify_all();
}

std::size_t ChangeFeed::Streams() const {
  std::lock_guard lock(mutex_);
  return streams_;
}

void ChangeFeed::Poll() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || streams_ > 0; });
    if (stopping_) return;
    // The signature may be slow to come; with the mutex free, Join(), Wait() and Stop() go on
    // meanwhile.
    lock.unlock();
    std::optional<std::string> now = signature_();
    lock.lock();
    // The first reading counts as a change whatever it is: version goes from 0 to 1 even when
    // `now` is nullopt and so equals the unset lastSignature_.
    if (!polled_ || now != lastSignature_) {
      polled_ = true;
      lastSignature_ = std::move(now);
      ++latest_.version;
      latest_.databaseOk = lastSignature_.has_value();
      changed_.notify_all();
    }
    // The streams' waits share the condition, so this wakes early only to stop.
    const auto next = std::chrono::steady_clock::now() + interval_;
    while (!stopping_ && changed_.wait_until(lock, next) != std::cv_status::timeout) {
    }
    if (stopping_) return;
  }
}

}  // namespace kl80x::dashboard
