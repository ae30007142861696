// SPDX-License-Identifier: MIT
// Tells the pages' event streams when the trail changed. One poller reads the trail's state for
// every stream, at most once a second and only while a stream is open, so any number of open
// pages cost the database one small query a second.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace kl80x::dashboard {

class ChangeFeed {
 public:
  // What the trail looks like now, as text that changes whenever an attempt is added or
  // finished; nullopt when the database cannot be reached. Called on the poller's thread only.
  using Signature = std::function<std::optional<std::string>()>;

  struct Change {
    std::uint64_t version = 0;  // grows by one with every change seen
    bool databaseOk = true;
  };

  // A place among the streams, given back when destroyed.
  class Ticket {
   public:
    explicit Ticket(ChangeFeed& feed) : feed_(&feed) {}
    Ticket(Ticket&& other) noexcept : feed_(other.feed_) { other.feed_ = nullptr; }
    Ticket& operator=(Ticket&&) = delete;
    Ticket(const Ticket&) = delete;
    ~Ticket();

   private:
    ChangeFeed* feed_;
  };

  ChangeFeed(Signature signature, std::size_t maxStreams,
             std::chrono::milliseconds interval = std::chrono::seconds(1));
  ~ChangeFeed();  // stops and joins the poller
  ChangeFeed(const ChangeFeed&) = delete;
  ChangeFeed& operator=(const ChangeFeed&) = delete;

  // A place for one more stream; nullopt when maxStreams are open or the feed is stopping. Every
  // ticket must be destroyed before the feed.
  std::optional<Ticket> Join();
  // Blocks until the version differs from `seen` or `timeout` passes, and returns the latest
  // change (the same version after a time-out); nullopt once the feed is stopping.
  std::optional<Change> Wait(std::uint64_t seen, std::chrono::milliseconds timeout);
  // Wakes every waiter for good and ends the poller. From any thread; idempotent.
  void Stop();

  std::size_t Streams() const;

 private:
  void Poll();

  Signature signature_;
  const std::size_t maxStreams_;
  const std::chrono::milliseconds interval_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t streams_ = 0;
  bool stopping_ = false;
  Change latest_;
  std::optional<std::string> lastSignature_;
  bool polled_ = false;
  std::thread poller_;  // last: it starts once the rest is made
};

}  // namespace kl80x::dashboard
