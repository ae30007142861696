// SPDX-License-Identifier: MIT
#include <filesystem>
#include <iostream>
#include <memory>

#include "kl80x/cli/cli.h"
#include "kl80x/cli/cli_logger.h"
#include "kl80x/cli/config_json.h"
#include "kl80x/cli/exit_codes.h"
#include "kl80x/cli/json_result.h"
#include "kl80x/cli/report_text.h"
#include "kl80x/log/format.h"
#include "kl80x/log/logger.h"
#include "platform.h"

namespace kl80x::cli {
namespace {

// Reads one bridge's configuration record and gives it as JSON, hex, raw bytes or a text report,
// to standard output or a file. The registration binds the command's options to a shared options
// object, and its callback runs the read and stores the exit code in the context. Output choices
// that cannot work are refused first, then the bridge is read and closed, and only then is the
// record encoded and written.
struct ReadOptions {
  SelectorOptions selector;
  std::string output = "-";
  std::string format = "json";
  bool force = false;
  bool json = false;
  bool quiet = false;
};

int RunRead(const ReadOptions& o) {
  const auto fail = [&](int code, const std::string& message) {
    LogUserFacing("read: failed: %s", message);
    return Fail(o.json, code, "read: " + message);
  };
  // Standard output can carry the result object or a hex, bin or report record, not both: --json
  // --format hex without -o ends here, while --json alone passes.
  if (o.json && o.output == "-" && o.format != "json") {
    return fail(kExitUsage, "--json gives the record as JSON inside the result; --format " +
                                o.format + " needs -o FILE");
  }
  // Refused before the bridge is touched; the write itself refuses again, without a race.
  std::error_code ec;
  // symlink_status does not follow links, so a symbolic link counts as existing even when its
  // target is gone.
  if (o.output != "-" && !o.force &&
      std::filesystem::symlink_status(o.output, ec).type() !=
          std::filesystem::file_type::not_found) {
    return fail(kExitUsage, o.output + ": exists already; give --force to replace it");
  }
  // Applies under --force too, which skips the check above.
  if (o.output != "-" && platform::KindOf(o.output) == platform::EntryKind::Other) {
    return fail(kExitUsage,
                o.output + ": is not a regular file or a symbolic link; it is not replaced");
  }
  RealSleeper sleeper;
  ChipConfiguration record;
  OpenBridge bridge;
  std::string error;
  if (!ReadWithStatus(o.selector.ToSelector(), 0, "", ReadStatusLine(o.quiet), sleeper, record,
                      error, bridge, ReadStatusRedrawn()))
    return fail(kExitDeviceFailure, error);
  // The record is in memory by now, so the bridge is not held open while output is written; its
  // instance and path are still used below.
  bridge.device.Close();
  const std::string from = Format("bridge i%u (%s)", bridge.instance, bridge.path);
  if (o.json && o.output == "-") {
    LogUserFacing("read %s: read, given as JSON", from);
    // The encoded text is parsed again so that the record nests as an object, not as one quoted
    // string.
    return PrintJsonResult({{"instance", bridge.instance},
                            {"path", bridge.path},
                            {"configuration", JsonResult::parse(EncodeJson(record))}},
                           kExitSuccess);
  }
  std::string content;
  if (o.format == "json") {
    content = EncodeJson(record);
  } else if (o.format == "hex") {
    content = EncodeHex(record);
  } else if (o.format == "bin") {
    const ChipConfigurationBytes bytes = Serialize(record);
    content.assign(bytes.begin(), bytes.end());
  } else {
    // The option's IsMember check leaves only "report" for this branch.
    content = ReportText(record, true);
  }
  if (!WriteUserFile(o.output, content, o.force, error)) return fail(kExitDeviceFailure, error);
  LogUserFacing("read %s: read, written to %s", from,
                o.output == "-" ? std::string("standard output") : o.output);
  // Only a file output gets here with --json, since "-" returned above.
  if (o.json) {
    return PrintJsonResult({{"instance", bridge.instance},
                            {"path", bridge.path},
                            {"file", o.output},
                            {"format", o.format}},
                           kExitSuccess);
  }
  return kExitSuccess;
}

}  // namespace

void RegisterRead(CLI::App& app, CliContext& context) {
  // The options are bound to this object's members and filled at parsing, after this function has
  // returned; the callback's copy of the pointer keeps them alive.
  auto o = std::make_shared<ReadOptions>();
  CLI::App* read = app.add_subcommand(
      "read", "Read the bridge's configuration (up to 5 attempts, 1000 ms apart)");
  AddSelectorOptions(*read, o->selector);
  read->add_option("-o,--output", o->output, "Write to this file instead of standard output")
      ->capture_default_str();
  read->add_option("--format", o->format, "json, hex (304 digits), bin (152 bytes) or report")
      ->capture_default_str()
      ->check(CLI::IsMember({"json", "hex", "bin", "report"}));
  read->add_flag("--force", o->force, "Replace the output file if it exists");
  read->add_flag("--json", o->json,
                 "Print one JSON result object (with -o -, the record in \"configuration\")");
  read->callback([&context, o] {
    // Taken when the callback runs, because at registration the command line is not parsed yet.
    o->quiet = context.quiet;
    context.exitCode = RunRead(*o);
  });
}

}  // namespace kl80x::cli
