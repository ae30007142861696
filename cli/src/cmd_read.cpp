// SPDX-License-Identifier: MIT
#include <filesystem>
#include <iostream>
#include <memory>

#include "kl80x/cli/cli.h"
#include "kl80x/cli/cli_logger.h"
#include "kl80x/cli/config_json.h"
#include "kl80x/cli/exit_codes.h"
#include "kl80x/cli/report_text.h"
#include "platform.h"

namespace kl80x::cli {
namespace {

struct ReadOptions {
  SelectorOptions selector;
  std::string output = "-";
  std::string format = "json";
  bool force = false;
};

int RunRead(const ReadOptions& o) {
  // Refused before the bridge is touched; the write itself refuses again, without a race.
  std::error_code ec;
  if (o.output != "-" && !o.force &&
      std::filesystem::symlink_status(o.output, ec).type() !=
          std::filesystem::file_type::not_found) {
    std::cerr << "kl80x-cli: " << o.output << ": exists already; give --force to replace it\n";
    return kExitUsage;
  }
  if (o.output != "-" && platform::KindOf(o.output) == platform::EntryKind::Other) {
    std::cerr << "kl80x-cli: " << o.output
              << ": is not a regular file or a symbolic link; it is not replaced\n";
    return kExitUsage;
  }
  RealSleeper sleeper;
  ChipConfiguration record;
  OpenBridge bridge;
  std::string error;
  if (!ReadWithRetry(o.selector.ToSelector(), 0, record, sleeper, error, bridge)) {
    std::cerr << "kl80x-cli: " << error << "\n";
    return kExitDeviceFailure;
  }
  bridge.device.Close();
  std::string content;
  if (o.format == "json") {
    content = EncodeJson(record);
  } else if (o.format == "hex") {
    content = EncodeHex(record);
  } else if (o.format == "bin") {
    const ChipConfigurationBytes bytes = Serialize(record);
    content.assign(bytes.begin(), bytes.end());
  } else {
    content = ReportText(record, true);
  }
  if (!WriteUserFile(o.output, content, o.force, error)) {
    std::cerr << "kl80x-cli: " << error << "\n";
    return kExitDeviceFailure;
  }
  return kExitSuccess;
}

}  // namespace

void RegisterRead(CLI::App& app, CliContext& context) {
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
  read->callback([&context, o] { context.exitCode = RunRead(*o); });
}

}  // namespace kl80x::cli
