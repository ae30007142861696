// SPDX-License-Identifier: MIT
// The command line's logger: the process-wide logger, with the session's diagnostic and
// user-facing lines sent to standard error only when asked (-v), and to a log file only when one
// is named (--log).
#pragma once

#include <string>

namespace kl80x::cli {

// Creates the logger on the first call that gives it somewhere to write (`verbose`, or a
// `logFile`) and makes it g_pLogger; until then there is none, and the lines are not made. Later
// calls change only `verbose` (the file is fixed when the logger is made).
void InstallCliLogger(bool verbose, const std::string& logFile);
// Installs a quiet logger without a file when none is installed yet.
void EnsureCliLogger();

}  // namespace kl80x::cli
