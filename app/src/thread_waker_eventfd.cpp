// SPDX-License-Identifier: MIT
#include "kl80x/app/thread_waker.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QSocketNotifier>

#include <cstdint>
#include <utility>

namespace kl80x {

ThreadWaker::ThreadWaker(std::function<void()> onWake) : onWake_(std::move(onWake)) {
  // Non-blocking, so neither the write in Wake nor the read in Activated can stall its thread.
  fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd_ < 0) return;
  notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { Activated(); });
}

ThreadWaker::~ThreadWaker() {
  // The notifier goes first, so it never watches a closed descriptor.
  notifier_.reset();
  if (fd_ >= 0) ::close(fd_);
}

bool ThreadWaker::Wake() {
  if (fd_ < 0) return false;
  const std::uint64_t one = 1;
  // Fails only when the counter is full, and then a wake is pending anyway.
  [[maybe_unused]] const ssize_t written = ::write(fd_, &one, sizeof one);
  return true;
}

void ThreadWaker::Activated() {
  std::uint64_t count = 0;
  // The read resets the counter, or the notifier would keep firing; three wakes before it give a
  // count of 3 and one onWake_ call. It precedes the callback so that a wake during the callback
  // triggers another.
  [[maybe_unused]] const ssize_t got = ::read(fd_, &count, sizeof count);
  if (onWake_) onWake_();
}

std::unique_ptr<ThreadWaker> MakeThreadWaker(std::function<void()> onWake) {
  auto waker = std::make_unique<ThreadWaker>(std::move(onWake));
  if (!waker->Valid()) return nullptr;
  return waker;
}

}  // namespace kl80x
