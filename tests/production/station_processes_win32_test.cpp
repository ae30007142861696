// SPDX-License-Identifier: MIT
// Four Windows station processes allocating from one database at once, on SQLite and on the
// PostgreSQL server of the Linux fixture: no serial is handed out twice. The test program is
// also the station: started with --allocate URL STATION COUNT it takes COUNT serials and prints
// them, one a line.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "database_fixture.h"
#include "kl80x/log/format.h"
#include "kl80x/production/audit_store.h"
#include "kl80x/production/serial_pattern.h"

namespace kl80x::production {
namespace {

constexpr int kStations = 4;
constexpr int kEach = 25;
constexpr const char* kPattern = "W{SEQ:5}";

int Allocate(const std::string& url, const std::string& station, int count) {
  ::_setmode(::_fileno(stdout), _O_BINARY);  // one LF a line, as the parent reads them
  std::unique_ptr<AuditStore> store;
  std::string error;
  SerialPattern pattern;
  if (!SerialPattern::Parse(kPattern, pattern, error) || !OpenAuditStore(url, store, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  for (int i = 0; i < count; ++i) {
    Allocation a;
    const AttemptStart start{station, static_cast<std::uint32_t>(i + 1), "KL801",
                             std::string(304, 'A'), Clock::now()};
    if (!store->Allocate(pattern, start, a, error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    std::printf("%s\n", a.serial.c_str());
  }
  return 0;
}

std::wstring Wide(const std::string& utf8) {
  const std::u16string u = ToUtf16(utf8);
  return std::wstring(u.begin(), u.end());
}

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class StationProcessesTest : public test::DatabaseTest {};

TEST_P(StationProcessesTest, FourStationsAtOnceNeverShareASerial) {
  wchar_t self[MAX_PATH] = {};
  ASSERT_GT(::GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  struct Station {
    HANDLE process = nullptr;
    std::filesystem::path out;
  };
  std::vector<Station> stations(kStations);
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  for (int s = 0; s < kStations; ++s) {
    stations[s].out = std::filesystem::u8path(folder_.Path()) / ("station" + std::to_string(s));
    HANDLE out = ::CreateFileW(stations[s].out.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                               &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(out, INVALID_HANDLE_VALUE);
    std::wstring command = L"\"" + std::wstring(self) + L"\" --allocate \"" + Wide(url_) +
                           L"\" line" + std::to_wstring(s) + L" " + std::to_wstring(kEach);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = out;
    startup.hStdError = out;
    PROCESS_INFORMATION info{};
    const BOOL started = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0,
                                          nullptr, nullptr, &startup, &info);
    ::CloseHandle(out);
    ASSERT_TRUE(started) << "Windows error " << ::GetLastError();
    ::CloseHandle(info.hThread);
    stations[s].process = info.hProcess;
  }
  std::set<std::string> unique;
  for (Station& s : stations) {
    ASSERT_EQ(::WaitForSingleObject(s.process, 120000), WAIT_OBJECT_0);
    DWORD code = 1;
    ::GetExitCodeProcess(s.process, &code);
    ::CloseHandle(s.process);
    const std::string text = ReadAll(s.out);
    EXPECT_EQ(code, 0u) << text;
    std::size_t lines = 0;
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      unique.insert(text.substr(at, end - at));
      ++lines;
    }
    EXPECT_EQ(lines, static_cast<std::size_t>(kEach)) << text;
  }
  EXPECT_EQ(unique.size(), static_cast<std::size_t>(kStations * kEach)) << "a serial twice";
  if (!unique.empty()) {
    EXPECT_EQ(*unique.rbegin(), "W00100") << "a counter value skipped";
  }
}

INSTANTIATE_TEST_SUITE_P(Databases, StationProcessesTest,
                         ::testing::Values(test::Database::Sqlite, test::Database::Postgres),
                         test::DatabaseName);

}  // namespace
}  // namespace kl80x::production

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--allocate")
    return kl80x::production::Allocate(argv[2], argv[3], std::atoi(argv[4]));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
