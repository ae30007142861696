// SPDX-License-Identifier: MIT
// The dashboard's JSON, escaping and access rules, without a server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kl80x/config/chip_configuration.h"
#include "kl80x/dashboard/access.h"
#include "kl80x/dashboard/views.h"
#include "kl80x/production/text.h"
#include "kl80x/test/temp_dir.h"

namespace kl80x::dashboard {
namespace {

using production::StationSummary;
using production::TrailRow;

// The parse at the end matters as much as the searches: stripping the markup characters would pass
// the three searches but lose data. Only writing them as JSON escapes passes both.
TEST(BrowserJson, MarkupInAValueNeverAppearsAsATag) {
  const Json value{{"station", "<script>alert(1)</script>"}, {"serial", "a&b>c"}};
  const std::string text = BrowserJson(value);
  EXPECT_EQ(text.find('<'), std::string::npos) << text;
  EXPECT_EQ(text.find('>'), std::string::npos) << text;
  EXPECT_EQ(text.find('&'), std::string::npos) << text;
  // Still the same JSON when read back.
  EXPECT_EQ(Json::parse(text), value);
}

TEST(BrowserJson, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  // The literal is split because a hex escape takes all the hex digits that follow it: joined up,
  // \xfe01 would be read as one escape, too large for a char.
  const Json value{{"serial", std::string("KL\xff\xfe") + "01"}};
  const Json back = Json::parse(BrowserJson(value));
  // The two bad bytes are replaced one by one, not as a run, so two copies of U+FFFD (EF BF BD)
  // stand between the intact KL and 01.
  EXPECT_EQ(back["serial"],
            "KL\xEF\xBF\xBD\xEF\xBF\xBD"
            "01");
}

TEST(ParseTrailTime, TakesTheTrailsFormOnly) {
  // Formatting the parsed time back to the same text shows that no part is lost, the milliseconds
  // included.
  const auto t = ParseTrailTime("2026-12-18T09:30:05.250Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(production::UtcText(*t), "2026-12-18T09:30:05.250Z");
  // The last four have the full 24 characters, so checking the length is not enough: they fail on
  // a day that does not exist, hour 24, a letter among the milliseconds and a blank in place of
  // the T.
  for (const char* bad :
       {"", "2026-12-18", "2026-12-18T09:30:05Z", "2026-02-30T09:30:05.250Z",
        "2026-12-18T24:30:05.250Z", "2026-12-18T09:30:05.25xZ", "2026-12-18 09:30:05.250Z"})
    EXPECT_FALSE(ParseTrailTime(bad)) << bad;
}

// Builds a trail row with just the fields these tests need; the others keep their defaults. An
// empty finish time stands for an attempt that is still open.
TrailRow Row(std::int64_t id, std::string result, std::string started, std::string finished) {
  TrailRow r;
  r.id = id;
  r.serial = "KL" + std::to_string(id);
  r.station = "s";
  r.result = std::move(result);
  r.startedUtc = std::move(started);
  r.finishedUtc = std::move(finished);
  return r;
}

TEST(StateOf, RunningIdleAndStoppedFromTheAttempts) {
  // A fixed time makes the ages exact: an attempt finished at 09:58:30 is 90 seconds old. The
  // result is dereferenced unchecked, so the text must stay in the form the parser accepts.
  const Clock::time_point now = *ParseTrailTime("2026-12-18T10:00:00.000Z");
  struct Case {
    const char* what;
    std::vector<TrailRow> recent;
    std::string state;
    // Idle time counts from the finish, or from the start if the attempt never finished: 09:00 to
    // 10:00 gives 3600. A finish at 10:00:01 the day before gives 86400 - 1 = 86399. It is empty
    // while an attempt runs and when there is none.
    std::optional<std::int64_t> idle;
  } cases[] = {
      {"an attempt open since a minute",
       {Row(2, "started", "2026-12-18T09:59:00.000Z", ""),
        Row(1, "verified", "2026-12-18T09:58:00.000Z", "2026-12-18T09:58:30.000Z")},
       "running",
       std::nullopt},
      {"last finished 90 s ago",
       {Row(1, "verified", "2026-12-18T09:58:00.000Z", "2026-12-18T09:58:30.000Z")},
       "idle",
       90},
      {"an attempt left open for an hour: the station died",
       {Row(1, "started", "2026-12-18T09:00:00.000Z", "")},
       "stopped",
       3600},
      {"nothing for a day",
       {Row(1, "write failed", "2026-12-17T10:00:00.000Z", "2026-12-17T10:00:01.000Z")},
       "stopped",
       86399},
      {"no attempt", {}, "stopped", std::nullopt},
  };
  for (const Case& c : cases) {
    StationSummary s;
    s.station = "s";
    s.recent = c.recent;
    const StationState state = StateOf(s, now);
    EXPECT_EQ(state.state, c.state) << c.what;
    EXPECT_EQ(state.idleSeconds, c.idle) << c.what;
  }
}

TEST(LineJson, CountsPerStationAddUp) {
  StationSummary s;
  s.station = "<b>line 1</b>";
  // Both verified results count as verified, 6 + 1 = 7, and "started" counts as open, not as
  // failed. With the 2 write failures that makes 7 + 2 + 1 = 10 attempts.
  s.results = {
      {"verified", 6}, {"verified (after restart)", 1}, {"write failed", 2}, {"started", 1}};
  s.attempts = 10;
  s.open = 1;
  TrailRow newest;
  newest.order = "A-17";
  newest.operatorName = "ann";
  s.recent = {newest};
  const Json line = LineJson({s}, true, Clock::now());
  ASSERT_EQ(line["stations"].size(), 1u);
  const Json& j = line["stations"][0];
  // The name keeps its markup here, because escaping happens later, when BrowserJson turns the
  // value into text.
  EXPECT_EQ(j["name"], "<b>line 1</b>");
  EXPECT_EQ(j["verified"], 7);
  EXPECT_EQ(j["failed"], 2);
  EXPECT_EQ(j["open"], 1);
  EXPECT_EQ(j["results"]["write failed"], 2);
  // The station's current order and operator are its newest attempt's.
  EXPECT_EQ(j["order"], "A-17");
  EXPECT_EQ(j["operator"], "ann");
}

TEST(OrderJson, TheFiguresAreTheYieldsAndTheResultsAddUpToTheAttempts) {
  // The figures must agree with each other: 9 verified, 3 + 1 failed and 1 open make the 14
  // attempts. The results object checked below has the same sum.
  production::YieldRow y;
  y.attempts = 14;
  y.verified = 9;
  y.failed = {{"verification mismatch", 3}, {"write failed", 1}};
  y.open = 1;
  y.boards = 10;
  y.firstPassBoards = 8;
  y.verifiedBoards = 9;
  y.firstStartedUtc = "2026-12-18T08:00:00.000Z";
  y.lastFinishedUtc = "2026-12-18T11:00:00.000Z";
  production::OrderSummary hours;
  // There is no entry for 09, and the output is expected to have two hours as well, so gaps are
  // not filled in.
  hours.hours = {{"2026-12-18T08", 5, 2}, {"2026-12-18T10", 4, 2}};
  hours.count = 12;
  const Json j = OrderJson(std::string("A-17"), y, hours);
  EXPECT_DOUBLE_EQ(j["progress"].get<double>(), 0.75);  // 9 boards verified of 12
  EXPECT_EQ(j["verified"], 9);
  EXPECT_EQ(j["failed"], 4);
  EXPECT_EQ(j["open"], 1);
  EXPECT_EQ(j["results"], Json::parse(R"({"verified": 9, "verification mismatch": 3,
                                          "write failed": 1, "started": 1})"));
  // First-pass yield is counted in boards, not attempts: 8 of 10 boards.
  EXPECT_DOUBLE_EQ(j["firstPassYield"].get<double>(), 0.8);
  // The time runs from the first start, 08:00, to the last finish, 11:00. Dividing by the two
  // hours that have entries would give 4.5.
  EXPECT_DOUBLE_EQ(j["boardsPerHour"].get<double>(), 3.0);  // 9 boards in 3 hours
  EXPECT_EQ(j["wholeTrail"], false);
  ASSERT_EQ(j["hours"].size(), 2u);
  EXPECT_EQ(j["hours"][1]["hour"], "2026-12-18T10");

  // With no count, boards or times there is nothing to divide by, so the ratios are null, which a
  // reader can tell apart from a real zero.
  const Json empty = OrderJson(std::nullopt, {}, {});
  EXPECT_EQ(empty["results"], Json::object());
  EXPECT_TRUE(empty["count"].is_null());
  EXPECT_TRUE(empty["progress"].is_null());
  EXPECT_TRUE(empty["firstPassYield"].is_null());
  EXPECT_TRUE(empty["boardsPerHour"].is_null());
}

TEST(AttemptJson, FieldsWrittenAreTheRecordsDifferences) {
  ChipConfiguration before = DefaultConfiguration();
  ChipConfiguration after = before;
  // Only the string descriptors change, so the differences reported must come from them.
  BuildStringDescriptors(after, u"TORV", u"Board", u"KL000123");
  TrailRow row = Row(1, "verified", "", "");
  row.beforeHex = production::HexText(Serialize(before));
  row.afterHex = production::HexText(Serialize(after));
  const Json fields = AttemptJson(row, true)["fields"];
  ASSERT_FALSE(fields.empty());
  bool serial = false;
  // The serial may turn up in any of the changed fields, so the test searches them all and does
  // not depend on a field name.
  for (const Json& f : fields)
    serial |= f["after"].get<std::string>().find("KL000123") != std::string::npos;
  EXPECT_TRUE(serial) << fields.dump();

  row.afterHex = "";  // not read back: nothing can be said of what was written
  EXPECT_TRUE(AttemptJson(row, true)["fields"].empty());
  // 304 characters is the right length for a 152-byte record in hex, so it is the Z, which is no
  // hex digit, that has to be caught.
  row.afterHex = std::string(304, 'Z');
  EXPECT_TRUE(AttemptJson(row, true)["fields"].empty());
}

TEST(ParseListen, AddressesAndWhichNeedAToken) {
  struct Case {
    const char* text;
    bool ok;
    std::string host;
    int port;
    bool token;
  } cases[] = {
      {"127.0.0.1:8080", true, "127.0.0.1", 8080, false},
      {"localhost:0", true, "localhost", 0, false},
      {"[::1]:9000", true, "::1", 9000, false},
      {"0.0.0.0:8080", true, "0.0.0.0", 8080, true},
      {"127.0.0.2:8080", true, "127.0.0.2", 8080, true},
      {"192.168.1.20:80", true, "192.168.1.20", 80, true},
      {"[::]:8080", true, "::", 8080, true},
      {"127.0.0.1", false, "", 0, false},
      {"127.0.0.1:", false, "", 0, false},
      {"127.0.0.1:65536", false, "", 0, false},
      {"127.0.0.1:-1", false, "", 0, false},
      {":8080", false, "", 0, false},
      {"::1:8080", false, "", 0, false},
      {"[::1]8080", false, "", 0, false},
      {"host name:80", false, "", 0, false},
  };
  for (const Case& c : cases) {
    std::string error;
    const auto a = ParseListen(c.text, error);
    ASSERT_EQ(a.has_value(), c.ok) << c.text;
    if (!a) {
      // The message has to name the option, and the loop must move on because there is no address
      // to look at.
      EXPECT_NE(error.find("--listen"), std::string::npos) << error;
      continue;
    }
    EXPECT_EQ(a->host, c.host) << c.text;
    EXPECT_EQ(a->port, c.port) << c.text;
    EXPECT_EQ(NeedsToken(*a), c.token) << c.text;
  }
}

TEST(ConstantTimeEqual, EqualOnlyForTheSameText) {
  EXPECT_TRUE(ConstantTimeEqual("s3cret-token-0001", "s3cret-token-0001"));
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  // These differ only in the last character and the next pair only in length, so a comparison that
  // stops early would miss them.
  EXPECT_FALSE(ConstantTimeEqual("s3cret-token-0001", "s3cret-token-0002"));
  EXPECT_FALSE(ConstantTimeEqual("s3cret-token-0001", "s3cret-token-000"));
  EXPECT_FALSE(ConstantTimeEqual("", "x"));
  // A prefix padded with the zero bytes the comparison pads with is still different.
  EXPECT_FALSE(ConstantTimeEqual(std::string_view("ab\0", 3), "ab"));
}

TEST(ReadTokenFile, OnlyAPrivateFileWithARealToken) {
  test::TempDir dir;
  const std::string path = dir.Path() + "/token";
  struct Case {
    const char* what;
    std::string text;
    mode_t mode;
    bool ok;
  } cases[] = {
      {"private, with a newline", "0123456789abcdef-token\n", 0600, true},
      {"readable by the group", "0123456789abcdef-token\n", 0640, false},
      {"readable by everyone", "0123456789abcdef-token\n", 0644, false},
      {"too short", "short\n", 0600, false},
      {"empty", "", 0600, false},
      {"a blank inside", "0123456789 abcdef-token\n", 0600, false},
  };
  // The file is removed before each case, so that neither the mode nor the text of the previous
  // one is carried over.
  for (const Case& c : cases) {
    ::unlink(path.c_str());
    test::WriteFile(path, c.text);
    // The mode is set explicitly because the umask could otherwise change the one the file is
    // created with.
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    std::string token, error;
    EXPECT_EQ(ReadTokenFile(path, token, error), c.ok) << c.what << ": " << error;
    if (c.ok) {
      // The newline that ends the file is not part of the token.
      EXPECT_EQ(token, "0123456789abcdef-token") << c.what;
    }
  }
  // A symbolic link is not followed, even to a good token file.
  ::unlink(path.c_str());
  test::WriteFile(path, "0123456789abcdef-token\n");
  // The target is a file that would be accepted by itself, so the link is the only reason left to
  // refuse it.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  const std::string link = dir.Path() + "/link";
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  std::string token, error;
  EXPECT_FALSE(ReadTokenFile(link, token, error));
  EXPECT_FALSE(ReadTokenFile(dir.Path() + "/missing", token, error));
}

TEST(Sessions, OpenedOnesAreValidAndTheOldestMakeRoom) {
  Sessions sessions;
  const std::string first = sessions.Open();
  EXPECT_EQ(first.size(), 64u);
  EXPECT_TRUE(sessions.Valid(first));
  EXPECT_FALSE(sessions.Valid(""));
  EXPECT_FALSE(sessions.Valid(first.substr(1)));
  // The first session plus kMaxSessions more is one over the limit, so the oldest, the first, is
  // dropped.
  for (std::size_t i = 0; i < Sessions::kMaxSessions; ++i) sessions.Open();
  EXPECT_FALSE(sessions.Valid(first));

  OneTimeLogin once;
  // A wrong guess does not use up the secret: the right one still works afterwards, but only once.
  EXPECT_FALSE(once.Use("wrong"));
  EXPECT_TRUE(once.Use(once.Secret()));
  EXPECT_FALSE(once.Use(once.Secret()));
}

}  // namespace
}  // namespace kl80x::dashboard
