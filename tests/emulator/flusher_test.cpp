// SPDX-License-Identifier: MIT
// The flusher thread: results come back through its event file with their keys, a failed or
// injected failure says so, a held bridge's flushes wait while the others go on, and the
// destructor finishes what was handed over.
#include "flusher.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "kl80x/test/temp_dir.h"

namespace kl80x::emulator {
namespace {

// Hands real flash flushes to a Flusher and checks what comes back through its event descriptor.
// Each flush comes from a FlashStore write into the temporary directory, under a file name that
// carries the bridge number, so a flush function can tell the bridges apart by path. A test starts
// the flusher, submits flushes with a key and a bridge number, then polls for results and matches
// them by key.
class FlusherTest : public ::testing::Test {
 protected:
  FlashFlush Written(int n) {
    ChipConfigurationBytes record{};
    record[0] = static_cast<std::uint8_t>(n);
    std::optional<FlashFlush> f =
        FlashStore(dir_.Path() + "/bridge-" + std::to_string(n) + ".rec").Write(record);
    EXPECT_TRUE(f.has_value());
    return f ? std::move(*f) : FlashFlush();
  }

  // Waits on the event file until `count` results have come, at most about 10 s.
  static std::vector<Flusher::Result> Collect(Flusher& flusher, std::size_t count) {
    std::vector<Flusher::Result> all;
    for (int round = 0; round < 100 && all.size() < count; ++round) {
      pollfd p{flusher.EventFd(), POLLIN, 0};
      // A timeout or an interrupted poll only uses up one round. One wake-up may bring several
      // results, so callers assert the exact count themselves.
      if (::poll(&p, 1, 100) != 1) continue;
      for (Flusher::Result& r : flusher.TakeResults()) all.push_back(std::move(r));
    }
    return all;
  }

  test::TempDir dir_;
};

TEST_F(FlusherTest, EachResultComesBackWithItsKeyAndWhyItFailed) {
  Flusher flusher([](FlashFlush& f, std::string& why) {
    // The dot after the number keeps bridge-10 and the like from matching.
    if (f.Path().find("bridge-1.") != std::string::npos) {
      why = "the disk is gone";
      return false;
    }
    return f.Run(why);
  });
  std::string error;
  ASSERT_TRUE(flusher.Start(error)) << error;
  flusher.Submit(11, 0, Written(0), false);
  flusher.Submit(12, 1, Written(1), false);
  flusher.Submit(13, 2, Written(2), true);
  std::vector<Flusher::Result> results = Collect(flusher, 3);
  ASSERT_EQ(results.size(), 3u);
  std::sort(results.begin(), results.end(), [](auto& a, auto& b) { return a.key < b.key; });
  EXPECT_TRUE(results[0].ok) << results[0].why;
  EXPECT_FALSE(results[1].ok);
  EXPECT_EQ(results[1].why, "the disk is gone");
  EXPECT_FALSE(results[2].ok) << "an injected failure, after a good flush";
  EXPECT_NE(results[2].why.find("injected"), std::string::npos) << results[2].why;
  EXPECT_TRUE(flusher.TakeResults().empty());
}

TEST_F(FlusherTest, AHeldBridgeWaitsWhileOthersGoOnAndIsFinishedAtTheEnd) {
  // Declared outside the block because the flush function still uses both while the flusher's
  // destructor runs.
  std::mutex mutex;
  std::set<std::uint64_t> flushed;
  {
    Flusher flusher([&](FlashFlush& f, std::string& why) {
      const bool ok = f.Run(why);
      std::lock_guard lock(mutex);
      flushed.insert(f.Path().find("bridge-7.") != std::string::npos ? 7 : 8);
      return ok;
    });
    std::string error;
    ASSERT_TRUE(flusher.Start(error)) << error;
    // Held before the submit, or the thread could take flush 70 first.
    flusher.Hold(7, true);
    flusher.Submit(70, 7, Written(7), false);  // first in line, held
    flusher.Submit(80, 8, Written(8), false);
    const std::vector<Flusher::Result> first = Collect(flusher, 1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].key, 80u) << "the held flush waited";
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(flushed, (std::set<std::uint64_t>{8}));
    }
    flusher.Hold(7, false);
    const std::vector<Flusher::Result> second = Collect(flusher, 1);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].key, 70u);

    flusher.Hold(7, true);
    flusher.Submit(71, 7, Written(7), false);
    // Declared after the flusher, the lock is released before the flusher's destructor runs; held
    // longer, it would block the flush function that the destructor waits for. Clearing the set
    // leaves only what is flushed at the end.
    std::lock_guard lock(mutex);
    flushed.clear();
  }
  EXPECT_EQ(flushed, (std::set<std::uint64_t>{7})) << "the destructor finished the held flush";
}

}  // namespace
}  // namespace kl80x::emulator
