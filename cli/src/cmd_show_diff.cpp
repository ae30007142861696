// SPDX-License-Identifier: MIT
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>

#include "kl80x/cli/cli.h"
#include "kl80x/cli/cli_logger.h"
#include "kl80x/cli/config_json.h"
#include "kl80x/cli/exit_codes.h"
#include "kl80x/cli/json_result.h"
#include "kl80x/cli/report_text.h"
#include "kl80x/cli/terminal_text.h"

namespace kl80x::cli {
namespace {

// A configuration named on the command line: a file, or "chip" for the selected bridge. Files
// that leave fields out take them from the default configuration.
// The form is the one `--format` gives, else the one the name gives, else the content's.
// On failure, says why (as one JSON result too, with `json`) and sets `exitCode`: 4 for a refused
// file, `deviceFailure` for a bridge that cannot be read.
std::optional<ChipConfiguration> LoadSide(const std::string& name, const Selector& selector,
                                          const std::string& format, const char* command, bool json,
                                          bool quiet, int deviceFailure, int& exitCode) {
  std::string error;
  if (name == "chip") {
    RealSleeper sleeper;
    ChipConfiguration record;
    OpenBridge bridge;
    if (!ReadWithStatus(selector, 0, "", ReadStatusLine(quiet), sleeper, record, error, bridge,
                        ReadStatusRedrawn())) {
      exitCode = Fail(json, deviceFailure, std::string(command) + ": " + error);
      return std::nullopt;
    }
    return record;
  }
  std::string content;
  if (!ReadUserFile(name, content, error)) {
    exitCode = Fail(json, kExitInvalidConfiguration, std::string(command) + ": " + error);
    return std::nullopt;
  }
  const std::optional<FileFormat> given =
      format.empty() ? FormatFromName(name) : ParseFileFormat(format);
  const CodecResult record = DecodeConfiguration(content, DefaultConfiguration(), nullptr, given);
  if (!record) {
    exitCode = Fail(json, kExitInvalidConfiguration,
                    std::string(command) + ": " + name + ": " + record.error().Text());
    return std::nullopt;
  }
  return *record;
}

struct ShowOptions {
  std::string file;
  std::string format;
  bool json = false;
  bool quiet = false;
};

int RunShow(const ShowOptions& o) {
  int code = kExitSuccess;
  const auto record =
      LoadSide(o.file, Selector{}, o.format, "show", o.json, o.quiet, kExitDeviceFailure, code);
  if (!record) return code;
  if (o.json) {
    return PrintJsonResult(
        {{"file", o.file}, {"configuration", JsonResult::parse(EncodeJson(*record))}},
        kExitSuccess);
  }
  // A record read from a chip carries its status byte; a file written by hand does not.
  std::cout << ForTerminal(ReportText(*record, record->FlashEEPROMDetection != 0));
  return kExitSuccess;
}

struct DiffOptions {
  SelectorOptions selector;
  std::string a;
  std::string b;
  std::string format;
  bool json = false;
  bool quiet = false;
};

// 0 when the sides are equal, 1 when they differ, above 1 for trouble (exit_codes.h).
int RunDiff(const DiffOptions& o) {
  int code = kExitSuccess;
  const auto a = LoadSide(o.a, o.selector.ToSelector(), o.format, "diff", o.json, o.quiet,
                          kExitDiffTrouble, code);
  if (!a) return code;
  const auto b = LoadSide(o.b, o.selector.ToSelector(), o.format, "diff", o.json, o.quiet,
                          kExitDiffTrouble, code);
  if (!b) return code;
  const std::vector<FieldDifference> differences = Differences(*a, *b, false);
  code = differences.empty() ? kExitSuccess : kExitDiffers;
  if (o.json) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const FieldDifference& d : differences) {
      list.push_back({{"field", d.field},
                      {"a", nlohmann::json::parse(d.before)},
                      {"b", nlohmann::json::parse(d.after)}});
    }
    nlohmann::ordered_json j;
    j["equal"] = differences.empty();
    j["differences"] = list;
    return PrintJsonResult(std::move(j), code);
  }
  // Quiet: the exit code says it all, as `git diff --quiet` does.
  if (o.quiet) return code;
  if (differences.empty()) {
    std::cout << "no field differs\n";
    return code;
  }
  for (const FieldDifference& d : differences) {
    std::cout << ForTerminal(d.field + ": " + d.before + " -> " + d.after + "\n");
  }
  return code;
}

void AddFormatOption(CLI::App& command, std::string& format) {
  command
      .add_option("--format", format,
                  "The form of the files: json, hex or bin (default: from the name, .json, .hex or "
                  ".bin, else from the content)")
      ->check(CLI::IsMember({"json", "hex", "bin"}));
}

}  // namespace

void RegisterShow(CLI::App& app, CliContext& context) {
  auto o = std::make_shared<ShowOptions>();
  CLI::App* show = app.add_subcommand("show", "Print the labelled report of a configuration file");
  show->add_option("FILE", o->file, "A configuration file (JSON, 304 hex digits or 152 bytes)")
      ->required();
  AddFormatOption(*show, o->format);
  show->add_flag("--json", o->json,
                 "Print one JSON result object, the record's fields in \"configuration\"");
  show->callback([&context, o] {
    o->quiet = context.quiet;
    context.exitCode = RunShow(*o);
  });
}

void RegisterDiff(CLI::App& app, CliContext& context) {
  auto o = std::make_shared<DiffOptions>();
  CLI::App* diff = app.add_subcommand(
      "diff",
      "Field-by-field difference of two configurations; either may be \"chip\". Exits 0 when "
      "they are equal, 1 when they differ, 2 usage, 4 a file refused, 5 a bridge cannot be read "
      "or the output cannot be written");
  AddSelectorOptions(*diff, o->selector);
  diff->add_option("A", o->a, "A configuration file, or chip")->required();
  diff->add_option("B", o->b, "A configuration file, or chip")->required();
  diff->add_flag("--json", o->json, "Print the differences as one JSON object");
  AddFormatOption(*diff, o->format);
  diff->callback([&context, o] {
    context.outputFailureCode = kExitDiffTrouble;
    o->quiet = context.quiet;
    context.exitCode = RunDiff(*o);
  });
}

}  // namespace kl80x::cli
