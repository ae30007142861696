// SPDX-License-Identifier: MIT
// label: a printable label (SVG, the serial as text and as a QR code) for a board the trail
// holds as verified, and for every verified board of an order.
#include <filesystem>
#include <iostream>
#include <memory>

#include "kl80x/cli/cli.h"
#include "kl80x/cli/exit_codes.h"
#include "kl80x/cli/json_result.h"
#include "kl80x/log/format.h"
#include "kl80x/production/audit_store.h"
#include "label_svg.h"
#include "qr_encoder.h"
#include "trail_read.h"

namespace kl80x::cli {
namespace {

namespace prod = kl80x::production;

struct LabelOptions {
  std::string db;
  std::optional<std::string> serial;
  std::optional<std::string> order;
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

// The label's file name in an order's folder: the serial, with every byte but a letter or a
// digit written as %HH, so that no serial names a path elsewhere and no two share a name.
std::string LabelFileName(std::string_view serial) {
  std::string name;
  for (const char c : serial) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      name += c;
    else
      name += Format("%%%02X", static_cast<unsigned>(static_cast<unsigned char>(c)));
  }
  return name + ".svg";
}

struct Written {
  std::string serial;
  std::string file;
  std::string error;  // empty when it was written
};

int Report(const LabelOptions& o, const std::vector<Written>& labels) {
  JsonResult written = JsonResult::array();
  JsonResult refused = JsonResult::array();
  for (const Written& w : labels) {
    if (!w.error.empty()) {
      std::cerr << "kl80x-cli: label: " << w.error << "\n";
      refused.push_back({{"serial", w.serial}, {"file", w.file}, {"error", "label: " + w.error}});
    } else {
      written.push_back({{"serial", w.serial}, {"file", w.file}});
    }
  }
  const int code = refused.empty() ? kExitSuccess : kExitDeviceFailure;
  if (o.json) {
    JsonResult out = {{"labels", written}};
    if (!refused.empty()) {
      out["refused"] = refused;
      out["error"] = "label: " + std::to_string(refused.size()) + " label(s) refused";
    }
    return PrintJsonResult(out, code);
  }
  if (o.order) {
    std::cout << written.size() << " label(s) written to " << o.output;
    if (!refused.empty()) std::cout << ", " << refused.size() << " refused";
    std::cout << "\n";
  }
  return code;
}

Written WriteLabel(const prod::Attempt& a, const std::string& file, bool force) {
  Written w{a.serial, file, ""};
  const auto svg = LabelSvg({.serial = a.serial, .order = a.order});
  if (!svg)
    w.error = svg.error();
  else
    WriteUserFile(file, *svg, force, w.error);
  return w;
}

int RunLabel(const LabelOptions& o) {
  if (o.order && o.output == "-")
    return Fail(o.json, kExitUsage,
                "label: --order writes one file per board: name their folder with -o");
  if (o.json && o.output == "-")
    return Fail(false, kExitUsage,
                "label: --json needs -o FILE: without it the SVG is what standard output "
                "carries");
  // Before the trail is read or a folder made: without the encoder no label can be made.
  if (const std::string problem = QrEncoderProblem(); !problem.empty())
    return Fail(o.json, kExitDeviceFailure, "label: " + problem);
  prod::AuditQuery query;
  if (o.serial) {
    query.serial = *o.serial;
  } else {
    query.order = *o.order;
    query.result = prod::AttemptResult::Verified;
  }
  const auto read = ReadTrail(o.db, query);
  if (!read) return Fail(o.json, kExitDeviceFailure, "label: " + read.error());
  const std::vector<prod::Attempt>& attempts = *read;
  if (o.serial) {
    if (const std::string why = NotVerified(*o.serial, attempts); !why.empty())
      return Fail(o.json, kExitDeviceFailure, "label: " + why);
    return Report(o, {WriteLabel(attempts.back(), o.output, o.force)});
  }
  if (attempts.empty())
    return Fail(
        o.json, kExitDeviceFailure,
        "label: the trail holds no verified board of order " + *o.order + ", so no label is made");
  // The folder is made when missing; anything else at its name is refused.
  std::error_code ec;
  std::filesystem::create_directory(o.output, ec);
  if (ec || !std::filesystem::is_directory(o.output, ec))
    return Fail(o.json, kExitDeviceFailure,
                "label: " + o.output + ": is not a folder and cannot be made one" +
                    (ec ? ": " + ec.message() : std::string()));
  // One label per verified attempt: each is a board that was shown to hold its serial.
  std::vector<Written> labels;
  for (const prod::Attempt& a : attempts)
    labels.push_back(WriteLabel(a, o.output + "/" + LabelFileName(a.serial), o.force));
  return Report(o, labels);
}

}  // namespace

void RegisterLabel(CLI::App& app, CliContext& context) {
  auto o = std::make_shared<LabelOptions>();
  CLI::App* label = app.add_subcommand(
      "label",
      "Make a printable label (SVG: the serial as text and as a QR code) for a board the trail "
      "holds as verified, or for every verified board of an order");
  label->add_option("--db", o->db,
                    "postgresql://... for a shared server, or a SQLite file (default "
                    "$XDG_DATA_HOME/kl80x/production.sqlite)");
  CLI::Option* serial =
      label->add_option("--serial", o->serial, "The serial number of a verified board");
  CLI::Option* order = label->add_option(
      "--order", o->order,
      "Every verified board of this work order, one file SERIAL.svg each in the folder -o");
  serial->excludes(order);
  label
      ->add_option("-o,--output", o->output,
                   "Write the SVG to this file (with --order: into this folder, made when "
                   "missing) instead of standard output")
      ->capture_default_str();
  label->add_flag("--force", o->force, "Replace a label file that exists");
  label->add_flag("--json", o->json, "Print which labels were written as a JSON object");
  label->callback([&context, o] {
    if (!o->serial && !o->order) {
      context.exitCode = Fail(o->json, kExitUsage, "label: give --serial S or --order NAME");
      return;
    }
    context.exitCode = RunLabel(*o);
  });
}

}  // namespace kl80x::cli
