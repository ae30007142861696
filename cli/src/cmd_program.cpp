// SPDX-License-Identifier: MIT
// program: production programming. Every selected bridge gets the template with its own serial
// number from the pattern, taken from the database before anything is written, and is written
// and verified as `write` does; every attempt is recorded in the audit trail.
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "kl80x/cli/cli.h"
#include "kl80x/cli/config_json.h"
#include "kl80x/cli/exit_codes.h"
#include "kl80x/cli/validation.h"
#include "kl80x/production/audit_store.h"
#include "kl80x/production/station.h"
#include "kl80x/production/text.h"

namespace kl80x::cli {
namespace {

namespace prod = kl80x::production;

struct ProgramOptions {
  SelectorOptions selector;
  std::string templateFile;
  std::string pattern;
  std::string db;
  std::string station;
  bool all = false;
  bool allowNewIdentity = false;
  bool json = false;
  std::uint32_t restartTimeoutMs = 15000;
};

// The verified write of `write`, for one bridge named by its device path and device-instance
// number, which stay the same while other bridges restart and the positions in the list shift.
// Read opens the bridge and keeps it open for Write, so the backup, the serial's attempt and the
// write all concern the bridge that was read.
class CliBridgeWriter final : public prod::BridgeWriter {
 public:
  CliBridgeWriter(const ProgramOptions& o, bool liveStatus) : o_(o), liveStatus_(liveStatus) {}

  bool Read(const prod::Bridge& bridge, ChipConfiguration& record, std::string& error) override {
    RealSleeper sleeper;
    auto held = std::make_unique<Held>();
    const bool read =
        bridge.path.empty()
            ? ReadWithRetry(Selector{}, bridge.instance, record, sleeper, error, held->open)
            : ReadIdentityWithRetry(bridge.path, bridge.instance, record, sleeper, error,
                                    held->open);
    if (!read) return false;
    held->before = record;
    std::lock_guard lock(mutex_);
    held_[Key(bridge)] = std::move(held);
    return true;
  }

  prod::WriteReport Write(const prod::Bridge& bridge, const ChipConfiguration& record) override {
    std::unique_ptr<Held> held = Take(bridge);
    prod::WriteReport report;
    if (!held) {
      report.error = "the bridge was not read first; nothing was written";
      return report;
    }
    WriteOptions options;
    options.allowNewIdentity = o_.allowNewIdentity;
    options.restartTimeoutMs = o_.restartTimeoutMs;
    WriteRequest request = MakeWriteRequest(Selector{}, options);
    request.record = record;
    // Many bridges at once would garble one status line; the trail names the backups.
    if (!liveStatus_) request.progress = nullptr;
    request.backupSaved = nullptr;
    const WriteResult result = VerifiedWriteOn(held->open, held->before, request);

    report.after = result.after;
    switch (result.outcome) {
      case WriteOutcome::Verified:
        report.result = prod::AttemptResult::Verified;
        break;
      case WriteOutcome::Mismatch:
        report.result = prod::AttemptResult::VerificationMismatch;
        break;
      case WriteOutcome::NotBack:
      case WriteOutcome::ReadBackFailed:
        // The write went through; the bridge may run the new serial.
        report.result = prod::AttemptResult::WrittenNotVerified;
        break;
      default:
        report.result = prod::AttemptResult::WriteFailed;
        break;
    }
    if (result.outcome != WriteOutcome::Verified) {
      report.error = result.error;
      for (const FieldDifference& d : result.mismatches)
        report.error += "; " + d.field + ": written " + d.before + ", read back " + d.after;
      // The trail says what the bridge holds now, once.
      if (!result.bridgeState.empty() && report.error.find(result.bridgeState) == std::string::npos)
        report.error += " (bridge: " + result.bridgeState + ")";
    }
    return report;
  }

  void Release(const prod::Bridge& bridge) override { Take(bridge); }

  bool Holds(const ChipConfiguration& written, const ChipConfiguration& now) override {
    const ChipConfiguration sent = AsWritten(written);
    return ChipKeptFieldsMatch(sent, now) && (now.FlashEEPROMDetection & kCustomConfigUsed) != 0 &&
           (now.FlashEEPROMDetection & (kCustomConfigInvalid | kCustomChecksumInvalid)) == 0;
  }

 private:
  struct Held {
    OpenBridge open;
    ChipConfiguration before;
  };
  static std::string Key(const prod::Bridge& b) {
    return std::to_string(b.instance) + "\n" + b.path;
  }
  std::unique_ptr<Held> Take(const prod::Bridge& bridge) {
    std::lock_guard lock(mutex_);
    const auto it = held_.find(Key(bridge));
    if (it == held_.end()) return nullptr;
    std::unique_ptr<Held> held = std::move(it->second);
    held_.erase(it);
    return held;
  }

  const ProgramOptions& o_;
  bool liveStatus_;
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Held>> held_;
};

int Refuse(int code, const std::string& message) {
  std::cerr << "kl80x-cli: " << message << "; nothing was written\n";
  return code;
}

std::string Label(const BridgeInfo& b) {
  return "#" + std::to_string(b.index) + " " + b.ChipName() + " i" + std::to_string(b.instance);
}

// The bridges to program, and those that cannot be (as results that were never started).
bool SelectBridges(const ProgramOptions& o, std::vector<prod::Bridge>& bridges,
                   std::vector<prod::BridgeResult>& skipped, std::string& error) {
  std::vector<BridgeInfo> attached;
  if (!ListBridges(attached, error)) return false;
  std::uint32_t wanted = 0;
  std::string wantedPath;
  if (!o.all) {
    OpenBridge open;
    if (!Open(o.selector.ToSelector(), open, error)) return false;
    wanted = open.instance;
    wantedPath = open.path;
    if (wanted == 0) {
      error = "the system cannot tell the bridge's device-instance number";
      return false;
    }
  }
  for (const BridgeInfo& b : attached) {
    if (!o.all && (b.instance != wanted || b.path != wantedPath)) continue;
    const prod::Bridge bridge{b.instance, b.ChipName(), Label(b), b.path};
    if (b.heldElsewhere || b.instance == 0) {
      prod::BridgeResult r;
      r.bridge = bridge;
      r.error = b.heldElsewhere ? "open in another program"
                                : "the system cannot tell its device-instance number";
      skipped.push_back(r);
    } else {
      bridges.push_back(bridge);
    }
  }
  if (bridges.empty() && skipped.empty()) {
    error = o.all ? "no bridge is attached" : "the selected bridge is not in the device list";
    return false;
  }
  return true;
}

int ExitCodeOf(const std::vector<prod::BridgeResult>& results) {
  bool mismatch = false;
  for (const prod::BridgeResult& r : results) {
    if (r.result == prod::AttemptResult::Verified && r.recorded) continue;
    if (r.result != prod::AttemptResult::VerificationMismatch || !r.recorded)
      return kExitDeviceFailure;
    mismatch = true;
  }
  return mismatch ? kExitVerificationMismatch : kExitSuccess;
}

int RunProgram(const ProgramOptions& o) {
  // Everything that can be refused is refused before a serial is taken or a bridge touched.
  prod::SerialPattern pattern;
  std::string error;
  if (!prod::SerialPattern::Parse(o.pattern, pattern, error)) return Refuse(kExitUsage, error);
  std::string content;
  if (!ReadUserFile(o.templateFile, content, error))
    return Refuse(kExitInvalidConfiguration, error);
  // Every board gets the same record: fields the template leaves out are the defaults.
  const auto templ =
      DecodeConfiguration(content, DefaultConfiguration(), nullptr, FormatFromName(o.templateFile));
  if (!templ)
    return Refuse(kExitInvalidConfiguration, o.templateFile + ": " + templ.error().Text());
  if (!prod::CheckTemplate(*templ, pattern, error))
    return Refuse(kExitInvalidConfiguration, o.templateFile + ": " + error);
  ChipConfiguration sample;
  prod::WithSerial(*templ, pattern.Format(0, std::chrono::year{2000} / 1 / 1), sample);
  if (const auto problem = ValidateForWrite(sample)) {
    return Refuse(kExitInvalidConfiguration,
                  o.templateFile + ": " + (problem->field.empty() ? "" : problem->field + ": ") +
                      problem->message);
  }
  if (!o.allowNewIdentity && !IsDriverIdentity(templ->VendorID, templ->ProductID)) {
    return Refuse(kExitInvalidConfiguration,
                  o.templateFile +
                      ": its VendorID and ProductID are not a pair the bridge driver binds, so "
                      "every bridge would vanish from the driver after its restart (give "
                      "--allow-new-identity to write it all the same)");
  }

  std::unique_ptr<prod::AuditStore> store;
  if (!prod::OpenAuditStore(o.db, store, error)) return Refuse(kExitDeviceFailure, error);
  const std::string station = o.station.empty() ? prod::DefaultStationName() : o.station;
  std::vector<prod::Bridge> bridges;
  std::vector<prod::BridgeResult> results;
  if (!SelectBridges(o, bridges, results, error)) return Refuse(kExitDeviceFailure, error);
  CliBridgeWriter writer(o, bridges.size() == 1);

  // The attempts the station left open are checked on their bridges where these are attached.
  prod::StationStart start;
  if (!store->BeginStation(station, prod::RestartCheck(*templ, bridges, writer), start, error))
    return Refuse(kExitDeviceFailure, error);
  if (start.verifiedAfterRestart > 0) {
    std::cerr << "kl80x-cli: " << start.verifiedAfterRestart << " attempt(s) that station \""
              << station
              << "\" left open when it stopped hold their serials on their bridges and are now "
                 "recorded as verified (after restart)\n";
  }
  if (start.interrupted > 0) {
    std::cerr << "kl80x-cli: " << start.interrupted << " attempt(s) that station \"" << station
              << "\" left open when it stopped are now recorded as interrupted; their serials "
                 "are not issued again\n";
  }

  const prod::StationJob job{store.get(), &pattern, *templ, station};
  std::vector<prod::BridgeResult> done = prod::ProgramBridges(job, bridges, writer);
  done.insert(done.end(), results.begin(), results.end());
  const int code = ExitCodeOf(done);

  if (o.json) {
    nlohmann::ordered_json j;
    j["station"] = station;
    j["exitCode"] = code;
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const prod::BridgeResult& r : done) {
      list.push_back(
          {{"bridge", r.bridge.label},
           {"instance", r.bridge.instance},
           {"chip", r.bridge.chip},
           {"serial", r.serial},
           {"result", r.result ? std::string(prod::ResultText(*r.result)) : "not started"},
           {"recorded", r.recorded},
           {"error", r.error}});
    }
    j["bridges"] = list;
    std::cout << j.dump(2) << "\n";
  } else {
    std::cout << prod::SummaryTable(done);
  }
  return code;
}

}  // namespace

void RegisterProgram(CLI::App& app, CliContext& context) {
  auto o = std::make_shared<ProgramOptions>();
  CLI::App* program = app.add_subcommand(
      "program",
      "Production programming: each bridge gets the template with its own serial number from "
      "the pattern, is written and verified, and every attempt is recorded in the database");
  program->add_option("--template", o->templateFile, "The configuration file every bridge gets")
      ->required();
  program
      ->add_option("--serial-pattern", o->pattern,
                   "How serial numbers are made: literal letters and digits, {YYYY} {YY} {MM} "
                   "{DD} {YYMMDD} {YYYYMMDD} (UTC date) and one counter {SEQ:N}, e.g. "
                   "KL{YYMMDD}{SEQ:06}")
      ->required();
  program->add_option("--db", o->db,
                      "postgresql://... for a shared server, or a SQLite file (default "
                      "$XDG_DATA_HOME/kl80x/production.sqlite)");
  program->add_option("--station", o->station,
                      "The name this station records (default: the host name)");
  auto* all = program->add_flag("--all", o->all, "Program every attached bridge at once");
  AddSelectorOptions(*program, o->selector);
  for (const char* name : {"--index", "--instance", "--serial", "--description"})
    program->get_option(name)->excludes(all);
  program->add_flag("--allow-new-identity", o->allowNewIdentity,
                    "Allow a VendorID/ProductID that the bridge driver does not bind");
  program
      ->add_option("--restart-timeout", o->restartTimeoutMs,
                   "How long a bridge may take to come back after the write, in ms")
      ->capture_default_str()
      ->check(CLI::Range(1u, 600000u));
  program->add_flag("--json", o->json, "Print the summary as one JSON object");
  program->callback([&context, o] { context.exitCode = RunProgram(*o); });
}

}  // namespace kl80x::cli
