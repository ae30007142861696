// SPDX-License-Identifier: MIT
// The log file on Windows: held with deny-write sharing, so another writer is refused while
// readers may look; written in binary mode, so the lines end in exactly one CR LF.
#include <gtest/gtest.h>
#include <share.h>
#include <stdio.h>

#include <windows.h>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kl80x/log/logger.h"
#include "kl80x/test/temp_dir.h"

namespace kl80x::test {
namespace {

namespace fs = std::filesystem;

// Checks the logger's file on Windows with real files in temporary directories: who may open it
// while a logger holds it, which bytes end up in it, and what the prefix carries. Env fixes the
// time and the thread id, which makes exact comparisons possible; the prefix test takes the
// system's environment instead. Each logger lives in an inner block, so that its file is closed
// before the checks that follow the block.
LoggerEnvironment Env(const fs::path& file, std::string& out) {
  LoggerEnvironment env;
  // Appears in the file as 2024-03-05 09:04:07:042, with the milliseconds padded to three digits.
  env.now = [] { return LocalTime{2024, 3, 5, 9, 4, 7, 42}; };
  env.threadId = [] { return 4512u; };
  // Keeps a reference, so the string must outlive the logger; the tests declare it before the
  // logger's block.
  env.writeStdout = [&out](std::string_view text) { out.append(text); };
  env.fileName = file.string();
  return env;
}

TEST(WindowsLogFile, HolderRefusesOtherWritersAndLetsReadersIn) {
  const TempDir dir;
  const fs::path file = fs::path(dir.Path()) / "KL80XChipConfigurationProg.log";
  std::string out;
  {
    CLogger logger(nullptr, Env(file, out));
    ASSERT_TRUE(logger.HasFile());
    logger.Log(0, 0, 1, "held");

    // _SH_DENYNO adds no restriction of its own, which leaves the logger's sharing mode to decide
    // whether the open succeeds.
    std::FILE* writer = ::_wfsopen(file.c_str(), L"ab", _SH_DENYNO);
    EXPECT_EQ(writer, nullptr) << "another writer gets in while the logger holds the file";
    if (writer != nullptr) std::fclose(writer);
    std::FILE* reader = ::_wfsopen(file.c_str(), L"rb", _SH_DENYNO);
    EXPECT_NE(reader, nullptr) << "a reader is refused";
    if (reader != nullptr) std::fclose(reader);
  }
  // The same open as before, now expected to succeed, which ties the earlier refusal to the living
  // logger.
  std::FILE* writer = ::_wfsopen(file.c_str(), L"ab", _SH_DENYNO);
  EXPECT_NE(writer, nullptr) << "the file stays locked after the logger has gone";
  if (writer != nullptr) std::fclose(writer);
}

TEST(WindowsLogFile, LinesEndInOneCrLfAndNamesNeedNotBeAscii) {
  const TempDir dir;
  // A folder name outside ASCII and the 8-bit code page: the name reaches the system as UTF-16.
  const fs::path folder = fs::path(dir.Path()) / fs::path(u8"Gr\u00FC\u00DFe \u2713");
  fs::create_directory(folder);
  const fs::path file = folder / "KL80XChipConfigurationProg.log";
  std::string out;
  {
    CLogger logger(nullptr, Env(file, out));
    ASSERT_TRUE(logger.HasFile());
    // The message's own CR LF is kept and a line end is still added, hence the empty line in the
    // expected text.
    logger.Log(1, 0, 0, "ends in CR LF\r\n");
    logger.Log(1, 0, 0, "two\nlines");
    // With 0, 0, 1 the line gets the time and the thread id; the calls with 1, 0, 0 are expected
    // without a prefix.
    logger.Log(0, 0, 1, "user-facing");
  }
  EXPECT_EQ(ReadFile(file),
            "ends in CR LF\r\n\r\n"
            "two\r\nlines\r\n"
            "[2024-03-05 09:04:07:042][004512] user-facing\r\n");
}

TEST(WindowsLogFile, PrefixCarriesTheLocalTimeAndTheSystemsThreadId) {
  const TempDir dir;
  const fs::path file = fs::path(dir.Path()) / "KL80XChipConfigurationProg.log";
  LoggerEnvironment env = LoggerEnvironment::System();
  env.fileName = file.string();
  std::uint32_t otherThread = 0;
  {
    CLogger logger(nullptr, env);
    logger.Log(0, 0, 1, "here");
    // Joined at once, so "there" follows "here" in the file and otherThread is set before it is
    // compared.
    std::thread([&] {
      otherThread = ::GetCurrentThreadId();
      logger.Log(0, 0, 1, "there");
    }).join();
  }
  // Group 8 accepts more than six digits, because padding sets only a minimum width for the thread
  // id; group 9 is the message, a single word here.
  const std::regex line(
      R"(\[(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d):(\d{3})\]\[(\d{6,})\] (\w+)\r\n)");
  const std::string text = ReadFile(file);
  std::vector<std::pair<std::string, unsigned long>> seen;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator();
       ++it) {
    // stoul reads base ten, so the padding vanishes: 004512 becomes 4512 and can be compared with
    // the system's number.
    seen.emplace_back((*it)[9].str(), std::stoul((*it)[8].str()));
    EXPECT_GE(std::stoi((*it)[1].str()), 2024);
  }
  ASSERT_EQ(seen.size(), 2u) << text;
  EXPECT_EQ(seen[0], std::make_pair(std::string("here"), ::GetCurrentThreadId()));
  EXPECT_EQ(seen[1], std::make_pair(std::string("there"), static_cast<unsigned long>(otherThread)));
}

}  // namespace
}  // namespace kl80x::test
