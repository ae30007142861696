// SPDX-License-Identifier: MIT
// program: production programming. Every selected bridge gets the template with its own serial
// number from the pattern, taken from the database before anything is written, and is written
// and verified as `write` does; every attempt is recorded in the audit trail.
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "interrupt.h"
#include "kl80x/cli/cli.h"
#include "kl80x/cli/config_json.h"
#include "kl80x/cli/exit_codes.h"
#include "kl80x/cli/validation.h"
#include "kl80x/production/audit_store.h"
#include "kl80x/production/station.h"
#include "kl80x/production/text.h"
#include "platform.h"
#include "station_status.h"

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
  bool dryRun = false;
  std::uint32_t restartTimeoutMs = 15000;
};

// The verified write of `write`, for one bridge named by its device path and device-instance
// number, which stay the same while other bridges restart and the positions in the list shift.
// Read opens the bridge and keeps it open for Write, so the backup, the serial's attempt and the
// write all concern the bridge that was read.
class CliBridgeWriter final : public prod::BridgeWriter {
 public:
  // `status` (may be null) is told the phases of each write.
  explicit CliBridgeWriter(const ProgramOptions& o) : o_(o) {}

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
    // The station's status shows every bridge's phase; the trail names the backups.
    request.progress = nullptr;
    request.backupSaved = nullptr;
    if (status_ != nullptr) {
      request.phase = [this, &bridge](WritePhase phase) {
        status_->Enter(bridge, phase == WritePhase::Write     ? prod::Phase::Write
                               : phase == WritePhase::Restart ? prod::Phase::Restart
                                                              : prod::Phase::Verify);
      };
    }
    // A stop of the station takes no more serials, but a bridge that has one is seen through
    // its write, restart and read-back, so that its attempt is closed with what it holds.
    request.stop = nullptr;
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

  // From now on the phases of each write are told to `status`; before, none are.
  void ShowPhasesIn(StationStatus& status) { status_ = &status; }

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
  StationStatus* status_ = nullptr;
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

// The station's run under a live status, stopped by SIGINT or SIGTERM: then no more serials are
// taken, each attempt begun is seen through and closed, and the bridges not yet started are
// said to be so.
std::vector<prod::BridgeResult> RunWatched(prod::StationJob job,
                                           const std::vector<prod::Bridge>& bridges,
                                           CliBridgeWriter& writer) {
  StationStatus status(bridges, platform::StderrIsTerminal(), stderr);
  writer.ShowPhasesIn(status);
  job.stop = &InterruptFlag();
  job.observer = [&status](const prod::BridgeResult& r, prod::Phase phase) {
    status.Update(r, phase);
  };
  std::vector<prod::BridgeResult> done = prod::ProgramBridges(job, bridges, writer);
  status.Close();
  return done;
}

// What a stopped station says after its status and before its summary.
int StoppedExitCode() {
  std::cerr << "kl80x-cli: stopped by SIGINT or SIGTERM: no more serials were taken, and every "
               "attempt begun was finished and recorded as the summary shows\n";
  return kExitInterrupted;
}

// A serial descriptor's text as a line shows it: printable ASCII, anything else as '?'.
std::string Printable(std::u16string_view text) {
  std::string out;
  for (const char16_t c : TextUpToFirstZero(text))
    out += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
  return out;
}

// program --dry-run: the checks of a run, reading only. Nothing is written to a bridge or to the
// database, no serial is taken, and a database that does not exist is not made. Exit 0 when a run
// would start every selected bridge, else 1.
int DryRun(const ProgramOptions& o, const prod::SerialPattern& pattern) {
  using namespace std::chrono;
  std::cout << "dry run: nothing is written and no serial is taken\n"
            << "template " << o.templateFile << ": accepted\n"
            << "pattern " << pattern.Text() << ": accepted\n";
  bool ready = true;
  const year_month_day today{floor<days>(prod::Clock::now())};
  std::uint64_t next = 1, left = pattern.MaxSequence();
  std::string error;
  const std::string file = prod::SqliteFileOf(o.db);
  std::error_code ec;
  if (!file.empty() && !std::filesystem::exists(file, ec)) {
    std::cout << "database " << file << ": does not exist yet; a run would create it\n";
  } else {
    std::unique_ptr<prod::AuditStore> store;
    if (prod::OpenAuditStore(o.db, {.readOnly = true}, store, error) &&
        store->FreeSerials(pattern, today, next, left, error)) {
      std::cout << "database " << (file.empty() ? prod::MaskPassword(o.db) : file)
                << ": reachable, holds the trail\n";
    } else {
      std::cout << "database: " << prod::OneLine(error) << "\n";
      ready = false;
    }
  }
  if (left == 0)
    std::cout << "serials: none left in " << pattern.Scope(today) << "\n";
  else
    std::cout << "serials: " << left << " left in " << pattern.Scope(today) << ", the next "
              << pattern.Format(next, today) << "\n";

  std::vector<prod::Bridge> bridges;
  std::vector<prod::BridgeResult> skipped;
  if (!SelectBridges(o, bridges, skipped, error)) {
    std::cout << "bridges: " << error << "\n";
    return kExitDeviceFailure;
  }
  CliBridgeWriter reader(o);
  std::uint64_t planned = 0;
  for (const prod::Bridge& b : bridges) {
    ChipConfiguration now;
    if (!reader.Read(b, now, error)) {
      std::cout << b.label << " " << b.path << ": cannot be read: " << prod::OneLine(error)
                << "; a run would not start it\n";
      ready = false;
      continue;
    }
    reader.Release(b);
    std::cout << b.label << " " << b.path << ": readable, holds serial \""
              << Printable(ReadStringDescriptors(now).serialNumber) << "\"";
    if (planned < left) {
      std::cout << "; would get " << pattern.Format(next + planned, today) << "\n";
    } else {
      std::cout << "; no serial is left for it\n";
      ready = false;
    }
    ++planned;
  }
  for (const prod::BridgeResult& r : skipped) {
    std::cout << r.bridge.label << " " << r.bridge.path << ": " << r.error
              << "; a run would not start it\n";
    ready = false;
  }
  const std::size_t all = bridges.size() + skipped.size();
  if (ready)
    std::cout << "a run would program all " << all << " bridge(s)\n";
  else
    std::cout << "a run would not program every bridge: " << std::min(planned, left) << " of "
              << all << " would get a serial\n";
  return ready ? kExitSuccess : kExitDeviceFailure;
}

int RunProgram(const ProgramOptions& o) {
  // A signal from here on stops the station in a known state; a second one ends it at once.
  CatchInterrupts();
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

  if (o.dryRun) return DryRun(o, pattern);

  std::unique_ptr<prod::AuditStore> store;
  if (!prod::OpenAuditStore(o.db, store, error)) return Refuse(kExitDeviceFailure, error);
  const std::string station = o.station.empty() ? prod::DefaultStationName() : o.station;
  std::vector<prod::Bridge> bridges;
  std::vector<prod::BridgeResult> results;
  if (!SelectBridges(o, bridges, results, error)) return Refuse(kExitDeviceFailure, error);
  CliBridgeWriter writer(o);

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

  prod::StationJob job;
  job.store = store.get();
  job.pattern = &pattern;
  job.templ = *templ;
  job.station = station;
  std::vector<prod::BridgeResult> done = RunWatched(job, bridges, writer);
  done.insert(done.end(), results.begin(), results.end());
  const int code = InterruptFlag().load() ? StoppedExitCode() : ExitCodeOf(done);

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
  auto* json = program->add_flag("--json", o->json, "Print the summary as one JSON object");
  program
      ->add_flag("--dry-run", o->dryRun,
                 "Check the template, the pattern, the database and the bridges and say what a "
                 "run would do; nothing is written and no serial is taken")
      ->excludes(json);
  program->callback([&context, o] { context.exitCode = RunProgram(*o); });
}

}  // namespace kl80x::cli
