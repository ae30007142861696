#include <iostream>
#include <memory>

#include "kl80x/cli/backup.h"
#include "kl80x/cli/cli.h"
#include "kl80x/cli/config_json.h"
#include "kl80x/cli/exit_codes.h"
#include "kl80x/log/format.h"

namespace kl80x::cli {
namespace {

struct RestoreOptions {
  SelectorOptions selector;
  WriteOptions write;
  std::string backup;
};

int RunRestore(const RestoreOptions& o) {
  const Selector selector = o.selector.ToSelector();
  std::string path = o.backup, error;
  if (path.empty()) {
    // The newest backup of this bridge: by its device-instance number, else its serial number.
    RealSleeper sleeper;
    ChipConfiguration current;
    OpenBridge bridge;
    if (!ReadWithRetry(selector, 0, current, sleeper, error, bridge)) {
      std::cerr << "kl80x-cli: " << error << "; nothing was written\n";
      return kExitDeviceFailure;
    }
    bridge.device.Close();
    const std::string serial =
        ToUtf8(TextUpToFirstZero(ReadStringDescriptors(current).serialNumber));
    const auto newest = NewestBackup(bridge.instance, serial);
    if (!newest) {
      std::cerr << "kl80x-cli: no backup of this bridge in " << BackupDirectory() << "; name one\n";
      return kExitUsage;
    }
    path = *newest;
  }
  std::string content;
  if (!ReadUserFile(path, content, error)) {
    std::cerr << "kl80x-cli: " << error << "\n";
    return kExitInvalidConfiguration;
  }
  // A backup holds the whole record; nothing is taken from anywhere else.
  const auto record =
      DecodeConfiguration(content, DefaultConfiguration(), nullptr, FormatFromName(path));
  if (!record) {
    std::cerr << "kl80x-cli: " << path << ": " << record.error().Text() << "\n";
    return kExitInvalidConfiguration;
  }
  if (!o.write.json) std::cout << "restoring " << path << "\n";
  WriteRequest request = MakeWriteRequest(selector, o.write);
  if ((record->FlashEEPROMDetection & kCustomConfigUsed) == 0) {
    // The bridge ran its default configuration when the backup was taken: erasing brings that
    // back, where writing the default record would make it a custom one.
    if (!o.write.json)
      std::cout << "the backup shows the bridge running its DEFAULT configuration: erasing\n";
    return ReportWriteResult(VerifiedWrite(request), o.write, "restore");
  }
  request.record = *record;
  return ReportWriteResult(VerifiedWrite(request), o.write, "restore");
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
  restore->callback([&context, o] { context.exitCode = RunRestore(*o); });
}

}  // namespace kl80x::cli
