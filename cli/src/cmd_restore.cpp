// SPDX-License-Identifier: MIT
#include <algorithm>
#include <iostream>
#include <memory>

#include "kl80x/cli/backup.h"
#include "kl80x/cli/cli.h"
#include "kl80x/cli/config_json.h"
#include "kl80x/cli/exit_codes.h"
#include "kl80x/cli/json_result.h"
#include "kl80x/log/format.h"
#include "kl80x/log/logger.h"

namespace kl80x::cli {
namespace {

struct RestoreOptions {
  SelectorOptions selector;
  WriteOptions write;
  std::string backup;
};

// Whether no other attached bridge carries `serial`: every other bridge of the list answers
// with a serial number of its own (a bridge open elsewhere cannot be asked, so it might).
bool SerialIsThisBridgesAlone(const OpenBridge& bridge, std::string& error) {
  std::vector<BridgeInfo> attached;
  if (!ListBridges(attached, error)) return false;
  const auto self = std::find_if(attached.begin(), attached.end(), [&](const BridgeInfo& b) {
    return b.path == bridge.path && b.instance == bridge.instance;
  });
  if (self == attached.end()) return false;
  return std::none_of(attached.begin(), attached.end(), [&](const BridgeInfo& b) {
    if (&b == &*self) return false;
    return b.heldElsewhere || b.serialNumber == self->serialNumber;
  });
}

int RunRestore(const RestoreOptions& o) {
  const auto fail = [&](int code, const std::string& message) {
    LogUserFacing("restore: failed: %s", NothingWritten(message));
    return Fail(o.write.json, code, "restore: " + NothingWritten(message));
  };
  const Selector selector = o.selector.ToSelector();
  std::string path = o.backup, error;
  // Named files are checked before the bridge is touched.
  std::string content;
  if (!path.empty() && !ReadUserFile(path, content, error))
    return fail(kExitInvalidConfiguration, error);

  // The bridge stays open from this read to the write.
  RealSleeper sleeper;
  ChipConfiguration current;
  OpenBridge bridge;
  if (!ReadWithStatus(selector, 0, "", StatusLineFor(o.write), sleeper, current, error, bridge))
    return fail(kExitDeviceFailure, error);
  JsonResult taken = {{"restoredFrom", path}};
  if (path.empty()) {
    const std::string serial =
        ToUtf8(TextUpToFirstZero(ReadStringDescriptors(current).serialNumber));
    std::string listError;
    const bool unique = SerialIsThisBridgesAlone(bridge, listError);
    const auto choice = ChooseBackup(bridge.instance, serial, unique, error);
    if (!choice) return fail(kExitUsage, error);
    path = choice->path;
    taken = {{"restoredFrom", path}, {"reason", choice->reason}};
    // Which file is written onto the bridge is said whatever else is silenced; under --json on
    // standard error, beside the one result object.
    (o.write.json ? std::cerr << "kl80x-cli: " : std::cout)
        << "taking " << path << ": " << choice->reason << std::endl;
    if (!ReadUserFile(path, content, error)) return fail(kExitInvalidConfiguration, error);
  }
  // A backup holds the whole record; nothing is taken from anywhere else.
  const auto record =
      DecodeConfiguration(content, DefaultConfiguration(), nullptr, FormatFromName(path));
  if (!record) return fail(kExitInvalidConfiguration, path + ": " + record.error().Text());
  LogUserFacing("restore bridge i%u (%s) from %s", bridge.instance, bridge.path, path);
  const bool say = !o.write.json && !o.write.quiet;
  if (say) std::cout << "restoring " << path << "\n";
  WriteRequest request = MakeWriteRequest(selector, o.write);
  if ((record->FlashEEPROMDetection & kCustomConfigUsed) == 0) {
    // The bridge ran its default configuration when the backup was taken: erasing brings that
    // back, where writing the default record would make it a custom one.
    if (say)
      std::cout << "the backup shows the bridge running its DEFAULT configuration: erasing\n";
    return ReportWriteResult(VerifiedWriteOn(bridge, current, request), o.write, "restore", taken);
  }
  request.record = *record;
  return ReportWriteResult(VerifiedWriteOn(bridge, current, request), o.write, "restore", taken);
}

}  // namespace

void RegisterRestore(CLI::App& app, CliContext& context) {
  auto o = std::make_shared<RestoreOptions>();
  CLI::App* restore = app.add_subcommand(
      "restore",
      "Write a backup back (the newest of the bridge when none is named), verified like write");
  AddSelectorOptions(*restore, o->selector);
  restore->add_option("BACKUP", o->backup, "A backup file, or any configuration file");
  AddWriteOptions(*restore, o->write, true);
  restore->callback([&context, o] {
    o->write.quiet = context.quiet;
    context.exitCode = RunRestore(*o);
  });
}

}  // namespace kl80x::cli
