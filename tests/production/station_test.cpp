// SPDX-License-Identifier: MIT
// A station's run on a fake writer and a SQLite file: what reaches the bridges and the trail.
#include "kl80x/production/station.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "kl80x/production/text.h"
#include "kl80x/test/temp_dir.h"

namespace kl80x::production {
namespace {

using ::testing::HasSubstr;

class FakeWriter : public BridgeWriter {
 public:
  std::map<std::uint32_t, AttemptResult> outcome;  // by instance; Verified when absent
  std::set<std::uint32_t> unreadable;
  std::size_t waitForConcurrent = 0;  // Write waits, bounded, until this many are inside
  std::string errorText = "injected";

  std::map<std::uint32_t, ChipConfiguration> holding;  // what Read gives; the default otherwise

  bool Read(const Bridge& b, ChipConfiguration& record, std::string& error) override {
    if (unreadable.count(b.instance)) {
      error = "ReadConfiguration failed";
      return false;
    }
    record = holding.count(b.instance) ? holding[b.instance] : DefaultConfiguration();
    return true;
  }
  WriteReport Write(const Bridge& b, const ChipConfiguration& record) override {
    std::unique_lock lock(mutex_);
    written_[b.instance] = record;
    ++inside_;
    maxInside_ = std::max(maxInside_, inside_);
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(20),
                      [&] { return maxInside_ >= waitForConcurrent; });
    --inside_;
    WriteReport r;
    r.result = outcome.count(b.instance) ? outcome[b.instance] : AttemptResult::Verified;
    if (r.result != AttemptResult::WriteFailed) r.after = record;
    if (r.result != AttemptResult::Verified) r.error = errorText;
    return r;
  }
  std::map<std::uint32_t, ChipConfiguration> Written() {
    std::lock_guard lock(mutex_);
    return written_;
  }
  std::size_t MaxInside() {
    std::lock_guard lock(mutex_);
    return maxInside_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint32_t, ChipConfiguration> written_;
  std::size_t inside_ = 0, maxInside_ = 0;
};

class StationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(OpenAuditStore(dir_.Path() + "/p.sqlite", store_, error)) << error;
    ASSERT_TRUE(SerialPattern::Parse("ST{SEQ:04}", pattern_, error)) << error;
    job_ = {store_.get(), &pattern_, DefaultConfiguration(), "bench"};
  }
  static std::vector<Bridge> Bridges(std::uint32_t n) {
    std::vector<Bridge> b;
    for (std::uint32_t i = 0; i < n; ++i)
      b.push_back({1001 + i, "KL801", "#" + std::to_string(i), ""});
    return b;
  }
  std::vector<Attempt> Trail() {
    std::vector<Attempt> rows;
    std::string error;
    EXPECT_TRUE(store_->Query({}, rows, error)) << error;
    return rows;
  }

  test::TempDir dir_;
  std::unique_ptr<AuditStore> store_;
  SerialPattern pattern_;
  StationJob job_;
};

TEST_F(StationTest, EveryBridgeAtOnceEachWithItsOwnSerial) {
  FakeWriter writer;
  writer.waitForConcurrent = 8;  // only reached when all eight writes run together
  const auto results = ProgramBridges(job_, Bridges(8), writer);
  EXPECT_EQ(writer.MaxInside(), 8u);
  EXPECT_TRUE(AllVerified(results));

  std::set<std::string> serials;
  for (const auto& [instance, record] : writer.Written()) {
    const auto texts = ReadStringDescriptors(record);
    serials.insert(std::string(texts.serialNumber.begin(), texts.serialNumber.end()));
    EXPECT_EQ(texts.manufacturer, u"TORV") << "the template's other texts stay";
    EXPECT_TRUE(CheckForSetting(record));
  }
  EXPECT_EQ(serials.size(), 8u);
  const auto trail = Trail();
  ASSERT_EQ(trail.size(), 8u);
  for (const Attempt& a : trail) {
    EXPECT_TRUE(serials.count(a.serial)) << a.serial;
    EXPECT_EQ(a.result, AttemptResult::Verified);
    EXPECT_EQ(a.station, "bench");
    EXPECT_EQ(a.beforeHex, HexText(Serialize(DefaultConfiguration())));
    EXPECT_EQ(a.afterHex.size(), 304u);
    EXPECT_NE(a.afterHex, a.beforeHex);
  }
}

TEST_F(StationTest, ADriverMessageOfSeveralLinesIsOneLineInTheSummaryAndTheTrail) {
  FakeWriter writer;
  writer.outcome[1001] = AttemptResult::WriteFailed;
  writer.errorText = "the write failed:\nDETAIL: the bridge went away\n";
  const auto results = ProgramBridges(job_, Bridges(1), writer);
  const std::string table = SummaryTable(results);
  EXPECT_THAT(table, HasSubstr("#0: the write failed:; DETAIL: the bridge went away\n"));
  EXPECT_EQ(Trail().at(0).error, "the write failed:; DETAIL: the bridge went away");
}

TEST_F(StationTest, AnOpenAttemptIsVerifiedAtTheNextStartOnlyWhereItsBridgeShowsIt) {
  std::string error;
  std::size_t n = 0;
  ASSERT_TRUE(store_->BeginStation("bench", n, error)) << error;
  // The station stopped with four attempts open.
  std::vector<Allocation> open(4);
  for (std::uint32_t i = 0; i < 4; ++i) {
    const AttemptStart start{"bench", 1001 + i, "KL801", std::string(304, '0'), Clock::now()};
    ASSERT_TRUE(store_->Allocate(pattern_, start, open[i], error)) << error;
  }
  store_.reset();
  FakeWriter writer;
  ASSERT_TRUE(WithSerial(job_.templ, open[0].serial, writer.holding[1001]));  // written
  ASSERT_TRUE(WithSerial(job_.templ, "OTHER1", writer.holding[1002]));        // another serial
  writer.unreadable.insert(1003);                                             // cannot be read
  // 1004 is not attached.
  const std::vector<Bridge> attached = Bridges(3);

  ASSERT_TRUE(OpenAuditStore(dir_.Path() + "/p.sqlite", store_, error)) << error;
  StationStart start;
  ASSERT_TRUE(
      store_->BeginStation("bench", RestartCheck(job_.templ, attached, writer), start, error))
      << error;
  EXPECT_EQ(start.verifiedAfterRestart, 1u);
  EXPECT_EQ(start.interrupted, 3u);
  const auto trail = Trail();
  ASSERT_EQ(trail.size(), 4u);
  EXPECT_EQ(trail[0].result, AttemptResult::Verified);
  EXPECT_THAT(trail[0].error, HasSubstr("verified (after restart)"));
  EXPECT_EQ(trail[0].afterHex, HexText(Serialize(writer.holding[1001])));
  for (int i = 1; i < 4; ++i) EXPECT_EQ(trail[i].result, AttemptResult::Interrupted) << i;
}

TEST_F(StationTest, FailuresAreRecordedAndTheirSerialsNeverReissued) {
  FakeWriter writer;
  writer.outcome[1001] = AttemptResult::WriteFailed;
  writer.outcome[1002] = AttemptResult::VerificationMismatch;
  writer.unreadable.insert(1003);
  const auto results = ProgramBridges(job_, Bridges(4), writer);
  EXPECT_FALSE(AllVerified(results));
  EXPECT_EQ(results[0].result, AttemptResult::WriteFailed);
  EXPECT_EQ(results[1].result, AttemptResult::VerificationMismatch);
  EXPECT_FALSE(results[2].result.has_value()) << "an unreadable bridge is not started";
  EXPECT_EQ(results[2].serial, "");
  EXPECT_EQ(results[3].result, AttemptResult::Verified);

  const auto trail = Trail();
  ASSERT_EQ(trail.size(), 3u);
  std::map<std::uint32_t, Attempt> byInstance;
  for (const Attempt& a : trail) byInstance[a.deviceInstance] = a;
  EXPECT_EQ(byInstance[1001].result, AttemptResult::WriteFailed);
  EXPECT_EQ(byInstance[1001].error, "injected");
  EXPECT_EQ(byInstance[1001].afterHex, "");
  EXPECT_EQ(byInstance[1002].result, AttemptResult::VerificationMismatch);

  // Programming the failed bridges again gives them new serials.
  FakeWriter retry;
  const auto again = ProgramBridges(job_, Bridges(2), retry);
  for (const auto& r : again) {
    for (const Attempt& a : trail) EXPECT_NE(r.serial, a.serial);
  }
  EXPECT_EQ(Trail().size(), 5u);

  const std::string table = SummaryTable(results);
  EXPECT_THAT(table, HasSubstr("BRIDGE  SERIAL  RESULT\n"));
  EXPECT_THAT(table, HasSubstr("#0      " + results[0].serial + "  write failed\n"));
  EXPECT_THAT(table, HasSubstr("#2      -       not started\n"));
  EXPECT_THAT(table, HasSubstr("#2: ReadConfiguration failed\n"));
}

TEST_F(StationTest, TemplateRefusedWithASerialOfThePattern) {
  ChipConfiguration comma = DefaultConfiguration();
  ASSERT_TRUE(BuildStringDescriptors(comma, u"TORV, Inc", u"Bridge", u"1"));
  std::string error;
  EXPECT_FALSE(CheckTemplate(comma, pattern_, error));
  EXPECT_THAT(error, HasSubstr("refused by the check for setting"));
  ChipConfiguration clock = DefaultConfiguration();
  clock.FIFOClock = 2;
  EXPECT_FALSE(CheckTemplate(clock, pattern_, error));
  EXPECT_TRUE(CheckTemplate(DefaultConfiguration(), pattern_, error)) << error;
}

TEST_F(StationTest, ABridgeIsSkippedForItsOrderOnlyWhileItHoldsTheVerifiedSerial) {
  std::string error;
  Order recorded;
  ASSERT_TRUE(store_->BeginOrder({"PO-R", std::nullopt, "sha"}, recorded, error)) << error;
  job_.order = "PO-R";
  FakeWriter writer;
  const std::vector<Bridge> bridges = Bridges(2);
  const auto first = ProgramBridges(job_, bridges, writer);
  ASSERT_TRUE(AllVerified(first));

  // Bridge 1001 holds its serial; 1002 was given another record since.
  ASSERT_TRUE(WithSerial(job_.templ, first[0].serial, writer.holding[1001]));
  ASSERT_TRUE(WithSerial(job_.templ, "OTHER1", writer.holding[1002]));
  const auto again = ProgramBridges(job_, bridges, writer);
  EXPECT_EQ(again[0].serial, first[0].serial);
  EXPECT_THAT(again[0].skipped, HasSubstr("still holds serial " + first[0].serial));
  EXPECT_FALSE(again[0].result.has_value()) << "nothing was written";
  EXPECT_TRUE(again[1].skipped.empty()) << "the bridge does not hold what the trail says";
  EXPECT_NE(again[1].serial, first[1].serial);
  EXPECT_EQ(again[1].result, AttemptResult::Verified);
  EXPECT_TRUE(AllVerified(again));
  EXPECT_THAT(SummaryTable(again), HasSubstr("skipped (verified before)"));
  EXPECT_EQ(Trail().size(), 3u) << "one new attempt, for the bridge that lost its serial";

  // Another order's verified attempts are not this one's.
  ASSERT_TRUE(store_->BeginOrder({"PO-S", std::nullopt, "sha"}, recorded, error)) << error;
  job_.order = "PO-S";
  const auto other = ProgramBridges(job_, {bridges[0]}, writer);
  EXPECT_TRUE(other[0].skipped.empty());
  EXPECT_EQ(other[0].result, AttemptResult::Verified);
}

}  // namespace
}  // namespace kl80x::production
