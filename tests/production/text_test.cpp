// SPDX-License-Identifier: MIT
#include "kl80x/production/text.h"

#include <gtest/gtest.h>

#include <utility>

namespace kl80x::production {
namespace {

using namespace std::chrono;

TEST(MaskPassword, HidesEveryPasswordOfAUrl) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"postgresql://line:s3cret@db.example/kl80x", "postgresql://line:***@db.example/kl80x"},
      {"cannot connect to postgres://u:p%40ss@h:5432/d?sslmode=require",
       "cannot connect to postgres://u:***@h:5432/d?sslmode=require"},
      {"postgresql://u:a@b@h/d", "postgresql://u:***@h/d"},
      {"postgresql:///d?host=/tmp&password=top&user=u",
       "postgresql:///d?host=/tmp&password=***&user=u"},
      {"postgresql://u:one@h/d?password=two", "postgresql://u:***@h/d?password=***"},
      {"host=h password=pw dbname=d", "host=h password=*** dbname=d"},
      {"postgresql://user@h/d", "postgresql://user@h/d"},
      {"postgresql://h:5432/d", "postgresql://h:5432/d"},
      {"/home/me/.local/share/kl80x/production.sqlite",
       "/home/me/.local/share/kl80x/production.sqlite"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskPassword(c.in), c.out) << c.in;
}

TEST(MaskPassword, TouchesOnlyThePasswordWhereTheUrlStands) {
  // A short password, or one equal to the user name, is not hidden in other words.
  EXPECT_EQ(
      RedactPasswords("database postgresql://u:o@h/d: cannot connect", "postgresql://u:o@h/d"),
      "database postgresql://u:***@h/d: cannot connect");
  EXPECT_EQ(RedactPasswords("role \"line\" failed for postgresql://line:line@h/d",
                            "postgresql://line:line@h/d"),
            "role \"line\" failed for postgresql://line:***@h/d");
}

TEST(OneLine, JoinsTheLinesOfADriverMessage) {
  EXPECT_EQ(OneLine("connection to server failed: FATAL:  no such database\n"
                    "DETAIL:  it was dropped\n\n"),
            "connection to server failed: FATAL:  no such database; DETAIL:  it was dropped");
  EXPECT_EQ(OneLine("one line"), "one line");
  EXPECT_EQ(OneLine("a \r\n  b"), "a; b");
}

TEST(EscapeMarkup, EveryMarkupCharacterBecomesAReferenceAndNothingElseChanges) {
  const std::pair<const char*, const char*> cases[] = {
      {"plain KL000001", "plain KL000001"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"\"quoted\" & 'single'", "&quot;quoted&quot; &amp; &#39;single&#39;"},
      {"&amp;", "&amp;amp;"},  // a reference already there is text, escaped again
      {"\xC3\xA9t\xC3\xA9 \xFF\t\x01", "\xC3\xA9t\xC3\xA9 \xFF\t\x01"},  // bytes stay
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(EscapeMarkup(in), out) << in;
}

TEST(UtcText, CanonicalFormSortsAsTimeDoes) {
  const auto t =
      sys_days{year{2026} / 12 / 18} + hours{9} + minutes{5} + seconds{7} + milliseconds{42};
  EXPECT_EQ(UtcText(t), "2026-12-18T09:05:07.042Z");
  EXPECT_LT(UtcText(t), UtcText(t + milliseconds{1}));
}

TEST(ParseUtcText, AcceptsDatesAndTimesAndRefusesTheRest) {
  const struct {
    const char* in;
    const char* out;  // null: refused
  } cases[] = {
      {"2026-12-18", "2026-12-18T00:00:00.000Z"},
      {"2026-12-18T09:05", "2026-12-18T09:05:00.000Z"},
      {"2026-12-18 09:05:07", "2026-12-18T09:05:07.000Z"},
      {"2026-12-18T09:05:07Z", "2026-12-18T09:05:07.000Z"},
      {"2026-12-18T09:05:07.042Z", "2026-12-18T09:05:07.042Z"},  // as the trail prints it
      {"2026-12-18T09:05:07.04Z", nullptr},
      {"2999-01-01", "2999-01-01T00:00:00.000Z"},  // past the clock's nanosecond range
      {"2028-02-29", "2028-02-29T00:00:00.000Z"},
      {"2026-02-30", nullptr},
      {"2026-12-18T24:00", nullptr},
      {"2026-12-18T09", nullptr},
      {"18.12.2026", nullptr},
      {"2026-12-18'; DROP TABLE attempts; --", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const auto r = ParseUtcText(c.in);
    if (c.out) {
      ASSERT_TRUE(r.has_value()) << c.in;
      EXPECT_EQ(*r, c.out);
    } else {
      EXPECT_FALSE(r.has_value()) << c.in;
    }
  }
}

TEST(Sha256Hex, MatchesTheStandardsVectorsAcrossBlockEdges) {
  const struct {
    std::string in;
    const char* out;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 56 bytes: the length no longer fits the last block, so the padding takes two.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sha256Hex(c.in), c.out) << c.in.size() << " bytes";
}

}  // namespace
}  // namespace kl80x::production
