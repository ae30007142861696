// SPDX-License-Identifier: MIT
// The flushes of the emulated chips' flash writes, off the serving loop: one thread, owned and
// joined by the server, takes the flushes the loop hands it and hands each result back through
// an event file the loop waits on. The loop's state never leaves the loop's thread: a flush
// carries only its own descriptors, and a result only the key it was given.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "flash_store.h"
#include "kl80x/platform/unique_fd.h"

namespace kl80x::emulator {

class Flusher {
 public:
  // How one flush is done; the real one is FlashFlush::Run. Tests give one that fails.
  using FlushFunction = std::function<bool(FlashFlush& flush, std::string& why)>;

  struct Result {
    std::uint64_t key = 0;
    bool ok = false;
    std::string why;  // when it failed
  };

  explicit Flusher(FlushFunction flush = {});
  // Finishes every flush handed over, then joins the thread.
  ~Flusher();
  Flusher(const Flusher&) = delete;
  Flusher& operator=(const Flusher&) = delete;

  // Makes the event file and starts the thread. False and `error` when either cannot be had.
  bool Start(std::string& error);
  // Readable while results wait to be taken.
  int EventFd() const { return event_.get(); }

  // Hands a flush over. `group` names whose it is (a bridge's slot) for Hold; `fail` makes it
  // report a failure after flushing, as an injected fault.
  void Submit(std::uint64_t key, std::uint32_t group, FlashFlush flush, bool fail);
  // While a group is held its flushes wait (the others go on): the moment of a flush's end is
  // then the test's to choose.
  void Hold(std::uint32_t group, bool held);
  // The results since the last call, in the order they were done; clears the event file.
  std::vector<Result> TakeResults();

 private:
  struct Job {
    std::uint64_t key;
    std::uint32_t group;
    FlashFlush flush;
    bool fail;
  };
  void Work();

  FlushFunction flush_;
  platform::UniqueFd event_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  std::set<std::uint32_t> held_;
  std::vector<Result> results_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kl80x::emulator
