// SPDX-License-Identifier: MIT
#include <iostream>
#include <memory>

#include "kl80x/cli/cli.h"
#include "kl80x/cli/config_json.h"
#include "kl80x/cli/exit_codes.h"
#include "kl80x/cli/json_result.h"
#include "kl80x/cli/validation.h"
#include "kl80x/log/logger.h"

namespace kl80x::cli {
namespace {

// Puts a configuration file onto a bridge and reports how that went. The file and the overrides
// are parsed before any hardware is touched; then the bridge is read, the file is decoded again on
// top of the chosen base, the overrides are applied and the target is checked. The differences are
// shown next, and a dry run or a record the bridge already holds ends there. Otherwise the target
// goes to VerifiedWriteOn through the handle opened for the read, and the reported result becomes
// the exit code in the context.
struct WriteCommandOptions {
  SelectorOptions selector;
  WriteOptions write;
  std::string file;
  std::vector<std::string> sets;
  std::string base = "chip";
  bool dryRun = false;
  bool force = false;
};

// A refused file or record: exit 4, reported as a result object with --json.
int Refuse(const WriteOptions& options, const std::string& message) {
  WriteResult result;
  result.outcome = WriteOutcome::Refused;
  // True for every caller in this file, because each call to Refuse returns before VerifiedWriteOn
  // is reached.
  result.bridgeState = "unchanged";
  result.error = message;
  return ReportWriteResult(result, options, "write");
}

int RunWrite(const WriteCommandOptions& o) {
  // The file and the overrides are checked before the bridge is touched.
  std::string content, error;
  if (!ReadUserFile(o.file, content, error)) return Refuse(o.write, error);
  // A trial decode on the default record: it finds bad syntax, unknown keys and bad values early.
  // Its result is dropped, since omitted fields may have to come from the chip, which has not been
  // read yet.
  const CodecResult checked =
      DecodeConfiguration(content, DefaultConfiguration(), nullptr, FormatFromName(o.file));
  if (!checked) return Refuse(o.write, o.file + ": " + checked.error().Text());
  std::vector<Override> overrides;
  for (const std::string& set : o.sets) {
    const auto parsed = ParseOverride(set);
    if (!parsed) return Refuse(o.write, "--set " + parsed.error().Text());
    overrides.push_back(*parsed);
  }

  // 1. The file on top of its base, then the overrides.
  const Selector selector = o.selector.ToSelector();
  RealSleeper sleeper;
  ChipConfiguration current;
  OpenBridge bridge;
  if (!ReadWithStatus(selector, 0, "", StatusLineFor(o.write), sleeper, current, error, bridge)) {
    // Built here rather than by Refuse, as the outcome is a device failure and not a rejected
    // file.
    WriteResult result;
    result.outcome = WriteOutcome::DeviceFailure;
    result.bridgeState = "unchanged";
    result.error = NothingWritten(error);
    return ReportWriteResult(result, o.write, "write");
  }
  // The bridge stays open from this read to the write: no other writer can come between.
  const ChipConfiguration base = o.base == "chip" ? current : DefaultConfiguration();
  // This decode gives the real target. It can fail although the trial passed, for instance when
  // the base record's descriptor texts, kept for those the file omits, do not fit their limits.
  const CodecResult decoded = DecodeConfiguration(content, base, nullptr, FormatFromName(o.file));
  if (!decoded) return Refuse(o.write, o.file + ": " + decoded.error().Text());
  auto target = ApplyOverrides(*decoded, overrides);
  if (!target) return Refuse(o.write, "--set " + target.error().Text());

  // 2. The same checks as the write itself makes, so that a dry run says what would happen.
  if (const auto problem = ValidateForWrite(*target)) {
    return Refuse(o.write, (problem->field.empty() ? "" : problem->field + ": ") +
                               problem->message + "; nothing was written");
  }
  // Compared with the record just read and not with the base, so a changed identity is also caught
  // under --base default.
  if (!o.write.allowNewIdentity) {
    if (const auto problem = IdentityChangeProblem(current, *target))
      return Refuse(o.write, *problem + "; nothing was written");
  }

  // 3. What changes.
  const std::vector<FieldDifference> differences = Differences(current, AsWritten(*target), true);
  if (!o.write.json && !o.write.quiet) {
    if (differences.empty()) std::cout << "no field differs from what the bridge holds\n";
    for (const FieldDifference& d : differences) {
      std::cout << d.field << ": " << d.before << " -> " << d.after << "\n";
    }
  }
  // Stands before the test for an unchanged record, so a dry run gives this result even when
  // nothing differs, and --force has no effect on it.
  if (o.dryRun) {
    LogUserFacing("write bridge i%u (%s): dry run, nothing was sent", bridge.instance, bridge.path);
    if (o.write.json) {
      JsonResult list = JsonResult::array();
      for (const FieldDifference& d : differences) {
        // The differences carry their values as JSON text; parsing them keeps a number a number
        // instead of a quoted string.
        list.push_back({{"field", d.field},
                        {"before", JsonResult::parse(d.before)},
                        {"after", JsonResult::parse(d.after)}});
      }
      return PrintJsonResult({{"result", "dry run"},
                              {"bridgeState", "unchanged: dry run, nothing was sent"},
                              {"instance", bridge.instance},
                              {"differences", list}},
                             kExitSuccess);
    }
    if (!o.write.quiet) std::cout << "dry run: nothing was written\n";
    return kExitSuccess;
  }

  // A record the bridge already runs is not written again (a write costs a restart and a
  // flash cycle), unless asked for.
  if (!o.force && AlreadyHolds(current, *target)) {
    WriteResult result;
    result.outcome = WriteOutcome::Unchanged;
    result.bridgeState =
        "unchanged: the bridge already holds this configuration; nothing was sent (give --force "
        "to write it all the same)";
    result.instance = bridge.instance;
    result.path = bridge.path;
    result.before = current;
    result.after = current;
    return ReportWriteResult(result, o.write, "write");
  }

  // 4. and 5. Backup and write on the same handle, restart, read back, compare.
  WriteRequest request = MakeWriteRequest(selector, o.write);
  // Setting the record asks for a write; the restore command leaves it unset to ask for an erase.
  request.record = *target;
  return ReportWriteResult(VerifiedWriteOn(bridge, current, request), o.write, "write");
}

}  // namespace

void RegisterWrite(CLI::App& app, CliContext& context) {
  auto o = std::make_shared<WriteCommandOptions>();
  CLI::App* write = app.add_subcommand(
      "write",
      "Write a configuration file to the bridge, after a backup, and verify it after the "
      "restart");
  AddSelectorOptions(*write, o->selector);
  write->add_option("FILE", o->file, "A configuration file (JSON, 304 hex digits or 152 bytes)")
      ->required();
  // Each --set takes one value; otherwise the option could also swallow words that follow it, such
  // as FILE.
  write->add_option("--set", o->sets, "FIELD=VALUE on top of the file (repeatable)")
      ->allow_extra_args(false);
  write
      ->add_option("--base", o->base,
                   "Where the fields that the file leaves out come from: chip or default")
      ->capture_default_str()
      ->check(CLI::IsMember({"chip", "default"}));
  write->add_flag("--dry-run", o->dryRun, "Check and show the differences; write nothing");
  write->add_flag("--force", o->force,
                  "Write even when the bridge already holds exactly this configuration");
  AddWriteOptions(*write, o->write, true);
  // The callback shares ownership of the options, which must outlive this function because parsing
  // happens later. The context is held by reference and must outlive the app.
  write->callback([&context, o] {
    o->write.quiet = context.quiet;
    context.exitCode = RunWrite(*o);
  });
}

}  // namespace kl80x::cli
