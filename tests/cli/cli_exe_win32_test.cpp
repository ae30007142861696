// SPDX-License-Identifier: MIT
// kl80x-cli.exe as a Windows process: its arguments arrive as UTF-16, its output leaves as the
// same bytes as on Linux (no CR), and with no bridge driver it lists none.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kl80x/cli/config_json.h"
#include "kl80x/config/chip_configuration.h"
#include "kl80x/test/temp_dir.h"
#include "kl80x/version.h"

namespace kl80x::cli {
namespace {

// Runs the command-line program as a child process and compares its exit code and the exact bytes
// it writes. RunCli opens two inheritable files for the output, starts the program, waits for it
// and reads the files back into a CliRun. Each CliExeTest test has its own temporary folder, which
// is also the child's working directory; a second run there replaces the output files, whose
// content the first CliRun already holds. The last test starts nothing and reads the version
// resources of two executables.
struct CliRun {
  // Stays at this value when the process cannot start, so checks for 0 or 2 fail as well.
  DWORD exitCode = 0xFFFFFFFF;
  std::string out;
  std::string err;
};

// Binary mode matters: text mode on Windows turns CR LF into LF and would hide the CR that the
// tests look for.
std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A child can use a handle only if it was created inheritable and CreateProcessW is told to pass
// handles on. CREATE_ALWAYS empties the file of an earlier run. The caller closes the handle, and
// must expect INVALID_HANDLE_VALUE on failure.
HANDLE Inheritable(const std::filesystem::path& path) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return ::CreateFileW(path.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Runs the program with `arguments` (UTF-16, quoted as the C runtime splits them), its output
// into files of `folder`.
CliRun RunCli(const std::filesystem::path& folder, const std::vector<std::wstring>& arguments) {
  std::wstring program = std::filesystem::path(KL80X_CLI_PATH).wstring();
  if (!program.empty() && program[0] == L'/') program = L"Z:" + program;  // Wine's host root
  std::wstring command = L"\"" + program + L"\"";
  // Arguments are wrapped in quotes but not escaped, so they must not contain a quote or end in a
  // backslash, which the C runtime would read as escaping the closing quote.
  for (const std::wstring& a : arguments) command += L" \"" + a + L"\"";
  const auto outPath = folder / "out.txt";
  const auto errPath = folder / "err.txt";
  HANDLE out = Inheritable(outPath);
  HANDLE err = Inheritable(errPath);
  CliRun run;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  // Without this flag Windows ignores the handles set below.
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION info{};
  // CreateProcessW may write into its command line, hence the mutable data(). With no application
  // name given, the program is taken from the first quoted part. The wait is limited to 120000 ms;
  // a process still running then reports STILL_ACTIVE (259), which fails the exit code checks.
  if (out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE &&
      ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                       folder.wstring().c_str(), &startup, &info)) {
    ::CloseHandle(info.hThread);
    ::WaitForSingleObject(info.hProcess, 120000);
    ::GetExitCodeProcess(info.hProcess, &run.exitCode);
    ::CloseHandle(info.hProcess);
  } else {
    ADD_FAILURE() << "cannot start " << KL80X_CLI_PATH << ": Windows error " << ::GetLastError();
  }
  if (out != INVALID_HANDLE_VALUE) ::CloseHandle(out);
  if (err != INVALID_HANDLE_VALUE) ::CloseHandle(err);
  run.out = ReadAll(outPath);
  run.err = ReadAll(errPath);
  return run;
}

class CliExeTest : public ::testing::Test {
 protected:
  // The folder's name is taken as UTF-8; the plain path constructor would read it in the active
  // code page.
  std::filesystem::path Folder() const { return std::filesystem::u8path(folder_.Path()); }
  test::TempDir folder_;
};

TEST_F(CliExeTest, VersionAsOnLinux) {
  const CliRun r = RunCli(Folder(), {L"--version"});
  EXPECT_EQ(r.exitCode, 0u);
  EXPECT_EQ(r.out, "kl80x-cli " + std::string(kProjectVersion) + "\n");
}

TEST_F(CliExeTest, ListWithNoBridgeSaysNoneIsAttached) {
  // Wine has no bridge driver: SetupAPI lists no interface of its class.
  const CliRun r = RunCli(Folder(), {L"list"});
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  // The notice goes to the error stream and the exit code is 0, so a script reading the list gets
  // empty output and no failure.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "no bridge is attached\n");
}

TEST_F(CliExeTest, ShowPrintsTheReportOfASavedFileNamedInUnicode) {
  // Both escaped characters lie outside ASCII, so the file is found only if its name survives the
  // way from the UTF-16 argument to the file system.
  const std::filesystem::path file = Folder() / L"Konfiguration-\u00FC\u20AC.json";
  // The unnamed stream closes at the end of this statement, so the file is complete before the
  // child opens it.
  std::ofstream(file, std::ios::binary) << EncodeJson(DefaultConfiguration());
  const CliRun r = RunCli(Folder(), {file.wstring()});
  EXPECT_EQ(r.exitCode, 2u) << "a file is not a subcommand";
  const CliRun show = RunCli(Folder(), {L"show", file.wstring()});
  EXPECT_EQ(show.exitCode, 0u) << show.err << show.out;
  EXPECT_NE(show.out.find("\tVendorID                 : 0x3C5A\n"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("\tbInterval                : 0x09\n"), std::string::npos);
  EXPECT_EQ(show.out.find('\r'), std::string::npos) << "lines end as on Linux";
}

// What Explorer's Properties show of each program: the project's version and the product.
TEST(VersionResource, BothProgramsCarryTheProjectVersion) {
  for (const char* path : {KL80X_CLI_PATH, KL80X_PROGRAMMER_PATH}) {
    SCOPED_TRACE(path);
    std::wstring file = std::filesystem::path(path).wstring();
    // The same mapping as in RunCli, for a path given from the Linux host's root.
    if (!file.empty() && file[0] == L'/') file = L"Z:" + file;
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(file.c_str(), &ignored);
    ASSERT_GT(size, 0u) << "no version resource";
    std::vector<char> block(size);
    ASSERT_TRUE(::GetFileVersionInfoW(file.c_str(), 0, size, block.data()));
    // Returns a named string of the resource, or an empty one if it is absent, which then fails
    // the comparison. The result is a copy, made unit by unit, which suits ASCII text only.
    auto text = [&](const wchar_t* name) {
      wchar_t* value = nullptr;
      UINT units = 0;
      // The key names the string table by language 0409 (US English) and code page 04B0 (1200,
      // Unicode); strings filed under another pair are not found.
      const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
      if (!::VerQueryValueW(block.data(), key.c_str(), reinterpret_cast<void**>(&value), &units) ||
          value == nullptr)
        return std::string();
      return std::string(value, value + std::wcslen(value));
    };
    EXPECT_EQ(text(L"FileVersion"), kProjectVersion);
    EXPECT_EQ(text(L"ProductName"), "KL80X Chip Configuration Programmer");
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    // The root key yields the fixed part, as a pointer into block that must not be freed. The high
    // word of dwFileVersionMS is the major version.
    ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    EXPECT_EQ(HIWORD(fixed->dwFileVersionMS), static_cast<WORD>(kProjectVersionMajor));
  }
}

}  // namespace
}  // namespace kl80x::cli
