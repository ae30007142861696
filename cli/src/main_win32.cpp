// SPDX-License-Identifier: MIT
// kl80x-cli's entry on Windows: the arguments as the system gives them (UTF-16), turned into
// UTF-8 once; UTF-8 on the console; output bytes written as they are, so JSON and records on a
// redirected stdout get no CR; Ctrl-C, Ctrl-Break and closing the console end the program as
// SIGINT and SIGTERM do on Linux.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kl80x/cli/cli.h"
#include "kl80x/log/format.h"

namespace {

// At once, as the default action of the two signals does, with the status a shell reports for
// them (128 + the signal's number). Nothing runs on the way out that could wait for the thread
// that the system interrupted.
BOOL WINAPI EndOnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      ::TerminateProcess(::GetCurrentProcess(), 128 + 2);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      ::TerminateProcess(::GetCurrentProcess(), 128 + 15);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  ::SetConsoleCtrlHandler(EndOnConsoleEvent, TRUE);
  ::SetConsoleOutputCP(CP_UTF8);
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);

  std::vector<std::string> arguments;
  arguments.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) {
    const std::wstring wide(argv[i]);
    arguments.push_back(kl80x::ToUtf8(std::u16string(wide.begin(), wide.end())));
  }
  std::vector<const char*> pointers;
  for (const std::string& a : arguments) pointers.push_back(a.c_str());
  pointers.push_back(nullptr);
  return kl80x::cli::RunCli(argc, pointers.data());
}
