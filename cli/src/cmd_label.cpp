// SPDX-License-Identifier: MIT
// label: a printable label (SVG, the serial as text and as a QR code) for a board the trail
// holds as verified, and for every verified board of an order.
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>

#include "kl80x/cli/cli.h"
#include "kl80x/cli/exit_codes.h"
#include "kl80x/production/audit_store.h"
#include "label_svg.h"

namespace kl80x::cli {
namespace {

namespace prod = kl80x::production;

struct LabelOptions {
  std::string db;
  std::optional<std::string> serial;
  std::string output = "-";
  bool force = false;
  bool json = false;
};

// Why the trail gives no label for `serial`, or "" when it holds it as verified.
std::string NotVerified(const std::string& serial, const std::vector<prod::Attempt>& attempts) {
  if (attempts.empty())
    return "the trail holds no attempt with serial " + serial +
           ", so no label is made for it (only a verified board gets one)";
  const prod::Attempt& a = attempts.back();
  if (a.result == prod::AttemptResult::Verified) return "";
  return "serial " + serial + " is recorded as \"" + std::string(prod::ResultText(a.result)) +
         "\" (attempt " + std::to_string(a.id) + " at station " + a.station + ", instance " +
         std::to_string(a.deviceInstance) +
         "), so no label is made for it (only a verified board "
         "gets one)";
}

int RunLabel(const LabelOptions& o) {
  std::unique_ptr<prod::AuditStore> store;
  std::string error;
  std::vector<prod::Attempt> attempts;
  // Read-only, as audit: a mistyped database is refused, never created.
  if (!prod::OpenAuditStore(o.db, {.readOnly = true}, store, error) ||
      !store->Query({.serial = *o.serial}, attempts, error)) {
    std::cerr << "kl80x-cli: " << error << "\n";
    return kExitDeviceFailure;
  }
  if (const std::string why = NotVerified(*o.serial, attempts); !why.empty()) {
    std::cerr << "kl80x-cli: " << why << "\n";
    return kExitDeviceFailure;
  }
  const auto svg = LabelSvg({.serial = *o.serial});
  if (!svg) {
    std::cerr << "kl80x-cli: " << svg.error() << "\n";
    return kExitDeviceFailure;
  }
  if (!WriteUserFile(o.output, *svg, o.force, error)) {
    std::cerr << "kl80x-cli: " << error << "\n";
    return kExitDeviceFailure;
  }
  if (o.json && o.output != "-") {
    nlohmann::ordered_json out = {{"labels", {{{"serial", *o.serial}, {"file", o.output}}}}};
    std::cout << out.dump(2) << "\n";
  }
  return kExitSuccess;
}

}  // namespace

void RegisterLabel(CLI::App& app, CliContext& context) {
  auto o = std::make_shared<LabelOptions>();
  CLI::App* label = app.add_subcommand(
      "label",
      "Make a printable label (SVG: the serial as text and as a QR code) for a board the trail "
      "holds as verified");
  label->add_option("--db", o->db,
                    "postgresql://... for a shared server, or a SQLite file (default "
                    "$XDG_DATA_HOME/kl80x/production.sqlite)");
  label->add_option("--serial", o->serial, "The serial number of a verified board")->required();
  label
      ->add_option("-o,--output", o->output,
                   "Write the SVG to this file instead of standard output")
      ->capture_default_str();
  label->add_flag("--force", o->force, "Replace the output file if it exists");
  label->add_flag("--json", o->json, "Print which labels were written as a JSON object");
  label->callback([&context, o] { context.exitCode = RunLabel(*o); });
}

}  // namespace kl80x::cli
