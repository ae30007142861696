// SPDX-License-Identifier: MIT
#include "flusher.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "kl80x/log/format.h"

namespace kl80x::emulator {

// Runs flushes on one worker thread, so that the thread submitting them does not wait for the
// disk. Submit queues a job; Work takes the first one whose group is not held, flushes it and
// queues its result; TakeResults empties that queue. The event file tells the reader that results
// are waiting, and mutex_ guards the jobs, the held groups, the results and the stop flag.
Flusher::Flusher(FlushFunction flush) : flush_(std::move(flush)) {
  if (!flush_) flush_ = [](FlashFlush& f, std::string& why) { return f.Run(why); };
}

Flusher::~Flusher() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    held_.clear();  // a held flush is still done: its record goes to the disk
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

bool Flusher::Start(std::string& error) {
  event_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!event_.valid()) {
    error = Format("eventfd: %s", std::string(std::strerror(errno)));
    return false;
  }
  try {
    thread_ = std::thread([this] { Work(); });
  } catch (const std::system_error& e) {
    error = Format("cannot start the flash flusher: %s", std::string(e.what()));
    // Without a thread nothing would ever signal this event file, so EventFd must not go on
    // offering it.
    event_.reset();
    return false;
  }
  return true;
}

void Flusher::Submit(std::uint64_t key, std::uint32_t group, FlashFlush flush, bool fail) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back({key, group, std::move(flush), fail});
  }
  wake_.notify_one();
}

void Flusher::Hold(std::uint32_t group, bool held) {
  {
    std::lock_guard lock(mutex_);
    if (held) {
      held_.insert(group);
    } else {
      held_.erase(group);
    }
  }
  wake_.notify_one();
}

std::vector<Flusher::Result> Flusher::TakeResults() {
  std::uint64_t count = 0;
  // Resets the count without blocking. A result added between this read and the lock is taken now
  // but leaves the event readable, so a later call may return nothing.
  [[maybe_unused]] const ssize_t r = ::read(event_.get(), &count, sizeof count);
  std::lock_guard lock(mutex_);
  return std::exchange(results_, {});
}

void Flusher::Work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    const auto next = std::find_if(jobs_.begin(), jobs_.end(),
                                   [&](const Job& j) { return held_.count(j.group) == 0; });
    if (next == jobs_.end()) {
      // Stopping still drains the queue first; the destructor has lifted the holds, so no job is
      // left waiting here.
      if (stopping_ && jobs_.empty()) return;
      wake_.wait(lock);
      continue;
    }
    Job job = std::move(*next);
    jobs_.erase(next);
    // The lock is dropped for the flush, so Submit, Hold and TakeResults do not wait for the disk.
    lock.unlock();
    Result result{job.key, false, {}};
    result.ok = flush_(job.flush, result.why);
    if (result.ok && job.fail) {
      result.ok = false;
      result.why = Format("cannot flush %s: an injected fault", job.flush.Path());
    }
    job.flush = FlashFlush();  // the file is closed off the loop's thread as well
    lock.lock();
    results_.push_back(std::move(result));
    // Written under the lock, so that TakeResults cannot clear the count of a result it missed.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t w = ::write(event_.get(), &one, sizeof one);
  }
}

}  // namespace kl80x::emulator
