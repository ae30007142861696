// SPDX-License-Identifier: MIT
#include "kl80x/log/logger.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "logger_test_support.h"

namespace kl80x::test {
namespace {

namespace fs = std::filesystem;
using Steps = std::vector<std::string>;

// Drives CLogger with a fixed clock and thread id from Env and compares the file, the captured
// standard output and a recording pane. Of the three numbers before the format, the first, when
// not zero, leaves out the time and thread prefix, the second adds standard output and the third
// the pane; an open file gets the line whatever they are. The prefix goes to the file alone.
// Rotation and the claim on the file happen while a logger is constructed, and the claim ends with
// the logger, so inner blocks decide when another may open it.
TEST_F(LoggerTest, UserFacingLineGetsPrefixInFileAndPlainLineInPane) {
  CLogger logger(&pane, Env());
  logger.Log(0, 0, 1, "No device is connected to the machine!");

  EXPECT_EQ(ReadFile(LogPath()),
            "[2024-03-05 09:04:07:042][004512] No device is connected to the machine!\r\n");
  // One line takes three pane steps in this order, each with a bound of 100 ms.
  EXPECT_EQ(pane.Steps(), (Steps{"caret", "replace", "scroll"}));
  EXPECT_EQ(pane.Replaced(), (Steps{"No device is connected to the machine!\r\n"}));
  for (auto b : pane.Bounds()) EXPECT_EQ(b, std::chrono::milliseconds(100));
  EXPECT_EQ(out, "");
}

TEST_F(LoggerTest, DiagnosticLineGoesToFileAndStdoutWithoutPrefix) {
  CLogger logger(&pane, Env());
  logger.Log(1, 1, 0, "\t%s FAILED! XQ_GetChipConfiguration [0x%x]", "ReadConfigureSettings", 0x1F);

  const std::string line = "\tReadConfigureSettings FAILED! XQ_GetChipConfiguration [0x1f]\r\n";
  EXPECT_EQ(ReadFile(LogPath()), line);
  EXPECT_EQ(out, line);
  EXPECT_TRUE(pane.Steps().empty());
}

TEST_F(LoggerTest, PrefixAndLineEndCases) {
  // The thread id is padded to six digits but not cut: 4512 becomes 004512, 1234567 stays. A
  // newline that ends the message is kept and the line end still added, so the file shows an empty
  // line; only the file turns that newline into CR LF. An empty message leaves the prefix and its
  // space.
  const struct {
    LocalTime time;
    std::uint32_t threadId;
    std::string message;
    std::string file;
    std::string pane;
  } cases[] = {
      {kExampleTime, 1234567, "x", "[2024-03-05 09:04:07:042][1234567] x\r\n", "x\r\n"},
      {kExampleTime, 4294967295u, "x", "[2024-03-05 09:04:07:042][4294967295] x\r\n", "x\r\n"},
      {{2025, 12, 31, 23, 59, 59, 999}, 0, "x", "[2025-12-31 23:59:59:999][000000] x\r\n", "x\r\n"},
      {kExampleTime, 4512, "Please connect a device!\n",
       "[2024-03-05 09:04:07:042][004512] Please connect a device!\r\n\r\n",
       "Please connect a device!\n\r\n"},
      {kExampleTime, 4512, "", "[2024-03-05 09:04:07:042][004512] \r\n", "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    RecordingPane casePane;
    LoggerEnvironment env = Env(c.threadId);
    env.now = [t = c.time] { return t; };
    {
      CLogger logger(&casePane, env);
      logger.Log(0, 0, 1, "%s", c.message);
      // Read while the logger is still open: the line must be in the file when Log returns.
      EXPECT_EQ(ReadFile(LogPath()), c.file);
    }
    EXPECT_EQ(casePane.Replaced(), (Steps{c.pane}));
    // The next logger would append to this file.
    fs::remove(LogPath());
  }
  EXPECT_EQ(out, "");
}

// The prefix is written by hand for speed; whatever the clock says, it must read exactly as
// its printf format would.
TEST_F(LoggerTest, PrefixReadsAsItsFormatForAnyClockValue) {
  // Fields out of range are printed as they stand, with widths as minimums: -7 under %03d is -07,
  // and the year 99999 keeps five digits. INT32_MIN has no positive counterpart in 32 bits, so
  // handwritten code cannot simply negate it.
  const struct {
    LocalTime time;
    std::uint32_t threadId;
  } cases[] = {
      {{1, 1, 1, 0, 0, 0, 0}, 1},
      {{99999, 10, 31, 12, 30, 60, 5}, 123456},
      {{-1, -2, 0, -30, 100, 7, -7}, 0},
      {{INT32_MIN, INT32_MAX, INT32_MIN, INT32_MAX, INT32_MIN, INT32_MAX, INT32_MIN}, UINT32_MAX},
  };
  for (const auto& c : cases) {
    const LocalTime& t = c.time;
    const std::string want =
        Format("[%d-%02d-%02d %02d:%02d:%02d:%03d][%06u] %s", t.year, t.month, t.day, t.hour,
               t.minute, t.second, t.millisecond, c.threadId, "m\r\n");
    LoggerEnvironment env = Env(c.threadId);
    env.now = [t] { return t; };
    {
      CLogger logger(nullptr, env);
      logger.Log(0, 0, 0, "m");
    }
    EXPECT_EQ(ReadFile(LogPath()), want);
    fs::remove(LogPath());
  }
}

TEST_F(LoggerTest, PercentSignsInArgumentsReachEveryPlaceUnchanged) {
  CLogger logger(&pane, Env());
  // The percent signs arrive as arguments, so a place that formatted the finished text again would
  // take them as conversions.
  logger.Log(1, 1, 0, "%s and %d", "100%s%d%%", 7);
  logger.Log(0, 0, 1, "[%s]", "%n%s%x");

  EXPECT_EQ(out, "100%s%d%% and 7\r\n");
  EXPECT_EQ(pane.Replaced(), (Steps{"[%n%s%x]\r\n"}));
  EXPECT_EQ(ReadFile(LogPath()),
            "100%s%d%% and 7\r\n[2024-03-05 09:04:07:042][004512] [%n%s%x]\r\n");
}

std::string Repeat(std::string_view piece, std::size_t times) {
  std::string s;
  for (std::size_t i = 0; i < times; ++i) s += piece;
  return s;
}

TEST_F(LoggerTest, OverLongMessageIsCutAtTheBoundWithoutSplittingACharacter) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
  // The bound is 1021 UTF-16 units, with the CR LF added after the cut. Bytes do not count: 1021
  // three-byte characters keep all 3063 bytes. A surrogate pair takes two units and is kept or
  // dropped whole, so 510 emoji fill 1020 units, and after 1020 letters one emoji no longer fits.
  const struct {
    const char* what;
    std::string message;
    std::string kept;
  } cases[] = {
      {"exactly at the bound", Repeat("a", 1021), Repeat("a", 1021)},
      {"one over", Repeat("a", 1022), Repeat("a", 1021)},
      {"far over", Repeat("a", 5000), Repeat("a", 1021)},
      {"two-byte characters", Repeat("\xC3\xA9", 1100), Repeat("\xC3\xA9", 1021)},
      {"three-byte characters (most bytes)", Repeat("\xE2\x82\xAC", 1100),
       Repeat("\xE2\x82\xAC", 1021)},
      {"surrogate pairs", Repeat(emoji, 600), Repeat(emoji, 510)},
      {"pair straddling the bound", Repeat("a", 1020) + emoji, Repeat("a", 1020)},
  };
  // One logger serves all cases, so the file grows from case to case, while the captured output
  // and the pane are cleared.
  CLogger logger(&pane, Env());
  std::string wantFile;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    out.clear();
    pane.Clear();
    logger.Log(1, 1, 1, "%s", c.message);
    EXPECT_EQ(out, c.kept + "\r\n");
    EXPECT_EQ(pane.Replaced(), (Steps{c.kept + "\r\n"}));
    wantFile += c.kept + "\r\n";
  }

  // A UTF-16 argument is bounded by its own code units as well.
  out.clear();
  logger.Log(1, 1, 0, "%s", std::u16string(2000, u'\u20AC'));
  EXPECT_EQ(out, Repeat("\xE2\x82\xAC", 1021) + "\r\n");
  wantFile += out;

  // The buffer is shared: a short line after a long one carries nothing of it.
  logger.Log(1, 0, 0, "short");
  wantFile += "short\r\n";
  EXPECT_EQ(ReadFile(LogPath()), wantFile);
}

TEST_F(LoggerTest, RotatesAtCreationFromExactlyTenMebibytes) {
  // Made from the log's path and the fixed clock: 20240305 for the date, 090407042 for the time
  // with milliseconds.
  const std::string rotated = LogPath().string() + "-20240305-090407042.txt";
  const std::string line = "[2024-03-05 09:04:07:042][004512] started\r\n";
  // 10 MiB is 10 x 1024 x 1024 = 10485760; a file one byte smaller is still appended to.
  const struct {
    std::uintmax_t size;
    bool rotates;
  } cases[] = {{10485759, false}, {10485760, true}, {10485761, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    out.clear();
    WriteFile(LogPath(), "old");
    fs::resize_file(LogPath(), c.size);  // sparse: cheap to make
    {
      CLogger logger(nullptr, Env());
      EXPECT_TRUE(logger.HasFile());
      EXPECT_EQ(logger.FileName(), LogPath().string());
      if (c.rotates) {
        EXPECT_EQ(out, "CLogger::InternalHandleMaxFileSizeReached _trename\n");
        // A new, empty file has taken the name before the first line is logged.
        EXPECT_EQ(fs::file_size(LogPath()), 0u);
      } else {
        EXPECT_EQ(out, "");
      }
      logger.Log(0, 0, 1, "started");
    }
    if (c.rotates) {
      ASSERT_TRUE(fs::exists(rotated));
      EXPECT_EQ(fs::file_size(rotated), c.size);
      EXPECT_EQ(ReadFile(rotated).substr(0, 3), "old");
      EXPECT_EQ(ReadFile(LogPath()), line);
    } else {
      EXPECT_FALSE(fs::exists(rotated));
      const std::string text = ReadFile(LogPath());
      EXPECT_EQ(text.size(), c.size + line.size());
      EXPECT_EQ(text.substr(0, 3), "old");
      EXPECT_EQ(text.substr(c.size), line);
    }
    // The clock stands still, so the next rotation wants the same name; a leftover there would
    // make the rename fail.
    fs::remove_all(dir.Path());
    fs::create_directory(dir.Path());
  }
}

TEST_F(LoggerTest, FailedRenameReportsErrnoAndKeepsLoggingInTheFullFile) {
  // A rotated name that would exceed its 260-unit bound is refused rather than cut.
  const fs::path deep = fs::path(dir.Path()) / std::string(120, 'd') / std::string(120, 'e');
  // The rotation suffix adds 23 characters to a path that already has about 248 after the
  // temporary folder's own, which passes 260 wherever that folder is.
  fs::create_directories(deep);
  const struct {
    const char* what;
    fs::path log;
    int error;
  } cases[] = {
      {"rotated name already taken", LogPath(), EEXIST},
      {"rotated name too long", deep / "p.log", ENAMETOOLONG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    out.clear();
    const std::string rotated = c.log.string() + "-20240305-090407042.txt";
    if (c.error == EEXIST) WriteFile(rotated, "an earlier rotation");
    WriteFile(c.log, "full");
    fs::resize_file(c.log, CLogger::kRotateSize);

    LoggerEnvironment env = Env();
    env.fileName = c.log.string();
    {
      CLogger logger(nullptr, env);
      // Both lines appear: the failure with its errno, then the one that also follows a successful
      // rename.
      EXPECT_EQ(out, "CLogger::InternalHandleMaxFileSizeReached _trename failed! " +
                         std::to_string(c.error) +
                         "\nCLogger::InternalHandleMaxFileSizeReached _trename\n");
      ASSERT_TRUE(logger.HasFile());
      logger.Log(1, 0, 0, "still here");
    }
    const std::string text = ReadFile(c.log);
    // The text "still here" is 10 characters, plus CR LF.
    EXPECT_EQ(text.size(), CLogger::kRotateSize + 12);
    EXPECT_EQ(text.substr(0, 4), "full");
    EXPECT_EQ(text.substr(CLogger::kRotateSize), "still here\r\n");
    if (c.error == EEXIST)
      EXPECT_EQ(ReadFile(rotated), "an earlier rotation");
    else
      EXPECT_FALSE(fs::exists(rotated));
  }
}

TEST_F(LoggerTest, WithoutPaneToPaneIsIgnored) {
  CLogger logger(nullptr, Env());
  logger.Log(0, 0, 1, "to nowhere but the file");
  EXPECT_EQ(ReadFile(LogPath()), "[2024-03-05 09:04:07:042][004512] to nowhere but the file\r\n");
}

TEST_F(LoggerTest, WithoutFileStdoutAndPaneStillWork) {
  CLogger first(nullptr, Env());
  ASSERT_TRUE(first.HasFile());
  first.Log(1, 0, 0, "first");

  {
    // The file is held by the first logger, as it would be by another running instance.
    RecordingPane secondPane;
    CLogger second(&secondPane, Env());
    EXPECT_FALSE(second.HasFile());
    second.Log(1, 1, 0, "diagnostic");
    second.Log(0, 0, 1, "user-facing");
    EXPECT_EQ(out, "diagnostic\r\n");
    EXPECT_EQ(secondPane.Replaced(), (Steps{"user-facing\r\n"}));
  }
  // The refused second logger must leave the holder's file usable, and none of its lines may show
  // up there.
  first.Log(1, 0, 0, "again");
  EXPECT_EQ(ReadFile(LogPath()), "first\r\nagain\r\n");

  // A file that cannot be created at all.
  out.clear();
  LoggerEnvironment env = Env();
  // The folder does not exist, and the logger is not expected to make it.
  env.fileName = (fs::path(dir.Path()) / "missing" / "x.log").string();
  CLogger noDir(&pane, env);
  EXPECT_FALSE(noDir.HasFile());
  noDir.Log(1, 1, 0, "still on stdout");
  EXPECT_EQ(out, "still on stdout\r\n");

  // No name: no file, and the other places as ever.
  out.clear();
  env.fileName.clear();
  CLogger unnamed(&pane, env);
  EXPECT_FALSE(unnamed.HasFile());
  unnamed.Log(1, 1, 0, "unnamed");
  EXPECT_EQ(out, "unnamed\r\n");
}

TEST_F(LoggerTest, FileIsFreeForAnotherLoggerOnceItsHolderIsGone) {
  { CLogger first(nullptr, Env()); }
  // The first logger is destroyed at its closing brace, which ends its claim on the file.
  CLogger second(nullptr, Env());
  EXPECT_TRUE(second.HasFile());
}

TEST_F(LoggerTest, PaneMissesOnlyTheLineWhoseFirstStepTimedOut) {
  // One failed caret step ends the pane's part of that line: no replace or scroll follows it. The
  // next line tries again from the caret, and the file gets both.
  pane.FailNextCarets(1);
  CLogger logger(&pane, Env());
  logger.Log(0, 0, 1, "first");
  logger.Log(0, 0, 1, "second");

  EXPECT_EQ(pane.Steps(), (Steps{"caret", "caret", "replace", "scroll"}));
  EXPECT_EQ(pane.Replaced(), (Steps{"second\r\n"}));
  EXPECT_EQ(ReadFile(LogPath()),
            "[2024-03-05 09:04:07:042][004512] first\r\n"
            "[2024-03-05 09:04:07:042][004512] second\r\n");
}

// The file gets CR LF at every line end, as a text-mode stream would write it; standard output
// and the pane keep the message as it was formatted.
TEST_F(LoggerTest, EveryLineInTheFileEndsInCrLf) {
  // Only a newline without a CR before it gains one, so an existing CR LF is left alone, and so is
  // a lone CR. The closing line end comes on top: a message of two newlines makes three in the
  // file.
  const struct {
    int noPrefix;
    std::string message;
    std::string file;
  } cases[] = {
      {1, "\n", "\r\n\r\n"},  // a closing empty line
      {1, "  0: KL801 0x3C5A7A31\n  1: KL800\n", "  0: KL801 0x3C5A7A31\r\n  1: KL800\r\n\r\n"},
      {1, "already\r\nCR LF", "already\r\nCR LF\r\n"},  // never CR CR LF
      {1, "\n\n", "\r\n\r\n\r\n"},
      {1, "lone\rCR", "lone\rCR\r\n"},
      {0, "a\nb", "[2024-03-05 09:04:07:042][004512] a\r\nb\r\n"},
  };
  std::string wantFile, wantOut;
  CLogger logger(&pane, Env());
  for (const auto& c : cases) {
    logger.Log(c.noPrefix, 1, 1, "%s", c.message);
    wantFile += c.file;
    wantOut += c.message + "\r\n";
  }
  EXPECT_EQ(ReadFile(LogPath()), wantFile);
  EXPECT_EQ(out, wantOut);
  ASSERT_EQ(pane.Replaced().size(), std::size(cases));
  EXPECT_EQ(pane.Replaced()[1], "  0: KL801 0x3C5A7A31\n  1: KL800\n\r\n");
}

}  // namespace
}  // namespace kl80x::test
