// SPDX-License-Identifier: MIT
// kl80x-cli: the subcommands and what they share. Each subcommand is added by one registration
// function; the program's list of them, by name, is Subcommands(). A command line builds only
// the subcommand it names.
#pragma once

#include <CLI/CLI.hpp>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kl80x/cli/bridges.h"
#include "kl80x/cli/verified_write.h"

namespace kl80x::cli {

// What every subcommand may use once the command line has been parsed.
struct CliContext {
  bool verbose = false;
  // --quiet: no progress line and no lines that only say how things go. Never silenced: errors,
  // the backup's path before a write, the file that restore takes, and what a command is asked
  // to print (the list, the record, the report, the JSON result).
  bool quiet = false;
  std::string logFile;
  int exitCode = 0;
  // The code for an output that cannot be written: diff's 1 means "differ", so it has its own.
  int outputFailureCode = 1;
};

// The check of a number option: decimal digits, from `min` to `max`; -0 is 0. Says "TEXT is not a
// whole number (MIN to MAX)" or "TEXT is out of range (MIN to MAX)".
CLI::Validator WholeNumber(std::uint32_t min, std::uint32_t max);

// --index N, --instance N, --serial TEXT, --description TEXT (at most one of them).
struct SelectorOptions {
  std::optional<std::uint32_t> index;
  std::optional<std::uint32_t> instance;
  std::optional<std::string> serial;
  std::optional<std::string> description;

  Selector ToSelector() const;
};
void AddSelectorOptions(CLI::App& command, SelectorOptions& options);

// The options of every command that writes: --no-verify, --no-backup, --allow-new-identity,
// --restart-timeout, --json.
struct WriteOptions {
  bool noVerify = false;
  bool noBackup = false;
  bool allowNewIdentity = false;
  bool json = false;
  bool quiet = false;  // from CliContext::quiet
  std::uint32_t restartTimeoutMs = 15000;
};
void AddWriteOptions(CLI::App& command, WriteOptions& options, bool identityOption);
// The status line these options ask for: live on a terminal, a plain line every second
// otherwise, none with --quiet.
Progress* StatusLineFor(const WriteOptions& options);
// The request for `selector` with these options, the status line included.
WriteRequest MakeWriteRequest(const Selector& selector, const WriteOptions& options);
// Prints a result (text on stdout and stderr, or one JSON object on stdout, with `extra`'s keys
// added), logs its outcome unless the write already did, and gives the exit code.
int ReportWriteResult(const WriteResult& result, const WriteOptions& options, const char* verb,
                      const nlohmann::ordered_json& extra = nlohmann::ordered_json::object());

// The largest file the user may give: a configuration file is a few kilobytes.
inline constexpr std::size_t kMaxUserFileSize = 1024 * 1024;
// Reads a whole file given by the user ("-": standard input): a regular file of at most
// kMaxUserFileSize bytes, opened without waiting; false and `error` (naming the file and the
// reason) otherwise.
bool ReadUserFile(const std::string& path, std::string& content, std::string& error);
// Writes an output file the user named: an existing file is refused unless `force`, and then
// replaced as a whole (a symbolic link there is replaced, not followed). "-" is standard output.
bool WriteUserFile(const std::string& path, std::string_view content, bool force,
                   std::string& error);
// Flushes standard output; false, with `error` saying so, when what was printed could not all be
// written. The caller reports `error`, and the end of the run then does not say it again.
bool FlushStandardOutput(std::string& error);

// The registration functions, one per subcommand: each adds the subcommand of its name.
using Registrar = void (*)(CLI::App& app, CliContext& context);
struct Subcommand {
  std::string_view name;
  Registrar add;
};
void RegisterList(CLI::App& app, CliContext& context);
void RegisterRead(CLI::App& app, CliContext& context);
void RegisterShow(CLI::App& app, CliContext& context);
void RegisterDiff(CLI::App& app, CliContext& context);
void RegisterWrite(CLI::App& app, CliContext& context);
void RegisterErase(CLI::App& app, CliContext& context);
void RegisterRestore(CLI::App& app, CliContext& context);
void RegisterProgram(CLI::App& app, CliContext& context);
void RegisterAudit(CLI::App& app, CliContext& context);
void RegisterLabel(CLI::App& app, CliContext& context);
// program, audit and label where this build has the serial database, none otherwise.
std::span<const Subcommand> ProductionSubcommands();
// Every subcommand but help and completion, in the order --help lists them.
std::span<const Subcommand> Subcommands();

// Parses and runs; returns the exit code.
int RunCli(int argc, const char* const* argv);

}  // namespace kl80x::cli
