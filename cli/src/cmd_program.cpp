// SPDX-License-Identifier: MIT
// program: production programming. Every selected bridge gets the template with its own serial
// number from the pattern, taken from the database before anything is written, and is written
// and verified as `write` does; every attempt is recorded in the audit trail.
#include <algorithm>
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
#include "kl80x/cli/json_result.h"
#include "kl80x/cli/validation.h"
#include "kl80x/log/format.h"
#include "kl80x/platform/login_name.h"
#include "kl80x/production/audit_store.h"
#include "kl80x/production/station.h"
#include "kl80x/production/text.h"
#include "kl80x/version.h"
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
  // The batch: a work order, its count of verified boards (0: none), the operator, and a
  // customer's list of serials in place of the pattern.
  std::string order;
  std::uint64_t count = 0;
  std::string operatorName;
  std::string serialsFile;
};

// The verified write of `write`, for one bridge named by its device path and device-instance
// number, which stay the same while other bridges restart and the positions in the list shift.
// Read opens the bridge and keeps it open for Write, so the backup, the serial's attempt and the
// write all concern the bridge that was read.
class CliBridgeWriter final : public prod::BridgeWriter {
 public:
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

// What program knows so far, for its one result object under --json: the station, the order, the
// counts the run has reached and each bridge's result, on success and on failure alike.
struct ProgramReport {
  bool json = false;
  std::string station;
  std::string order;
  JsonResult counts = JsonResult::object();  // "selected", "serialsLeft", ... once known
  std::vector<prod::BridgeResult> bridges;   // the results so far

  JsonResult Object() const;
  // Says "kl80x-cli: program: MESSAGE; nothing was written" and, under --json, prints the object
  // with it as "error". Returns `code`.
  int Refuse(int code, const std::string& message) const;
};

std::string ResultName(const prod::BridgeResult& r);

JsonResult ProgramReport::Object() const {
  JsonResult j;
  j["station"] = station;
  j["order"] = order;
  for (const auto& [key, value] : counts.items()) j[key] = value;
  JsonResult list = JsonResult::array();
  for (const prod::BridgeResult& r : bridges) {
    list.push_back({{"bridge", r.bridge.label},
                    {"instance", r.bridge.instance},
                    {"chip", r.bridge.chip},
                    {"serial", r.serial},
                    {"result", ResultName(r)},
                    {"recorded", r.recorded},
                    {"skipped", r.skipped},
                    {"error", r.error}});
  }
  j["bridges"] = list;
  return j;
}

int ProgramReport::Refuse(int code, const std::string& message) const {
  const std::string error = "program: " + message + "; nothing was written";
  std::cerr << "kl80x-cli: " << error << "\n";
  if (!json) return code;
  JsonResult j = Object();
  j["error"] = error;
  return PrintJsonResult(std::move(j), code);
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

// `orderComplete`: a bridge left out because its order has all its boards did what was asked;
// one left out while other stations' attempts still held the last places did not.
int ExitCodeOf(const std::vector<prod::BridgeResult>& results, bool orderComplete = false) {
  bool mismatch = false;
  for (const prod::BridgeResult& r : results) {
    if (r.result == prod::AttemptResult::Verified && r.recorded) continue;
    if (!r.skipped.empty() || (r.orderComplete && orderComplete)) continue;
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
  const platform::TerminalSize size = platform::StderrTerminalSize();
  StationStatus status(bridges, platform::StderrIsTerminal(), stderr, size.columns, size.rows);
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
constexpr const char* kStopped =
    "stopped by SIGINT or SIGTERM: no more serials were taken, and every attempt begun was "
    "finished and recorded as the summary shows";
int StoppedExitCode() {
  std::cerr << "kl80x-cli: " << kStopped << "\n";
  return kExitInterrupted;
}

// Where the serials come from: the pattern, or a customer's list read from its file.
struct SerialSource {
  prod::SerialPattern pattern;
  std::vector<std::string> list;  // empty: the pattern
  // The serial the template is checked with: the pattern's widest, or the list's longest.
  std::string sample;
};

bool LoadSerialSource(const ProgramOptions& o, SerialSource& source, std::string& error) {
  if (o.serialsFile.empty()) {
    if (o.pattern.empty()) {
      error = "give --serial-pattern or --serials";
      return false;
    }
    if (!prod::SerialPattern::Parse(o.pattern, source.pattern, error)) return false;
    source.sample = source.pattern.Format(0, std::chrono::year{2000} / 1 / 1);
    return true;
  }
  std::string content;
  if (!ReadUserFile(o.serialsFile, content, error)) return false;
  if (!prod::ParseSerialList(content, source.list, error)) {
    error = o.serialsFile + ": " + error;
    return false;
  }
  source.sample = *std::max_element(
      source.list.begin(), source.list.end(),
      [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
  return true;
}

bool CheckTemplateForSource(const ChipConfiguration& templ, const SerialSource& source,
                            std::string& error) {
  return source.list.empty() ? prod::CheckTemplate(templ, source.pattern, error)
                             : prod::CheckTemplateWith(templ, source.sample, error);
}

// Before a bridge is touched: the order is begun or joined (the same template and count on every
// station), the list is imported, and the serials left must cover the bridges and the order.
// Fills the job's batch fields; false with `error` when the station must not start.
bool PrepareBatch(const ProgramOptions& o, prod::AuditStore& store, const SerialSource& source,
                  const std::string& templateBytes, const std::vector<prod::Bridge>& bridges,
                  prod::StationJob& job, std::optional<std::uint64_t>& count, std::string& error,
                  ProgramReport& report) {
  job.templateName = std::filesystem::path(o.templateFile).filename().string();
  job.templateSha256 = prod::Sha256Hex(templateBytes);
  job.operatorName = o.operatorName.empty() ? kl80x::platform::LoginName() : o.operatorName;
  job.programVersion = std::string(kProjectVersion);
  job.order = o.order;

  count.reset();
  if (!o.order.empty()) {
    prod::Order recorded;
    const std::optional<std::uint64_t> given =
        o.count > 0 ? std::optional<std::uint64_t>(o.count) : std::nullopt;
    if (!store.BeginOrder({o.order, given, job.templateSha256}, recorded, error)) return false;
    count = recorded.count;
  }

  std::uint64_t free = 0;
  std::string what;
  if (source.list.empty()) {
    const std::chrono::year_month_day today{
        std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
    if (!store.CounterRemaining(source.pattern, today, free, error)) return false;
    what = "the counter of " + source.pattern.Scope(today) + " (pattern \"" +
           source.pattern.Text() + "\") has " + std::to_string(free) + " serial(s) left";
  } else {
    prod::SerialListImport imported;
    if (!store.ImportSerialList(std::filesystem::path(o.serialsFile).filename().string(),
                                source.list, imported, error))
      return false;
    job.listId = imported.listId;
    free = imported.unused;
    what = "the list " + o.serialsFile + " has " + std::to_string(free) + " of its " +
           std::to_string(imported.size) + " serial(s) left";
  }

  report.counts["serialsLeft"] = free;
  // Bridges the trail shows verified for the order on this station are skipped if they still
  // hold their serial, so they need none.
  std::uint64_t needed = bridges.size();
  if (!o.order.empty()) {
    for (const prod::Bridge& b : bridges) {
      std::vector<prod::Attempt> done;
      if (!store.Query({.station = job.station,
                        .order = o.order,
                        .result = prod::AttemptResult::Verified,
                        .instance = b.instance},
                       done, error))
        return false;
      if (!done.empty()) --needed;
    }
  }
  if (count) {
    prod::OrderProgress progress;
    if (!store.GetOrderProgress(o.order, progress, error)) return false;
    const std::uint64_t left = *count > progress.verified ? *count - progress.verified : 0;
    const std::uint64_t places = left > progress.open ? left - progress.open : 0;
    report.counts["orderCount"] = *count;
    report.counts["orderVerified"] = progress.verified;
    report.counts["orderOpen"] = progress.open;
    if (left == 0) {
      std::cerr << "kl80x-cli: order \"" << o.order << "\" is complete: " << progress.verified
                << " of " << *count << " boards verified; this station takes no more serials\n";
    } else if (free < left) {
      error = what + ", and order \"" + o.order + "\" still needs " + std::to_string(left) +
              " of its " + std::to_string(*count) + " boards";
      return false;
    }
    needed = std::min(needed, places);
  }
  if (free < needed) {
    error = what + ", fewer than the " + std::to_string(needed) + " bridge(s) to program";
    return false;
  }
  return true;
}

// Whether the order, when it has a count, has as many verified boards now.
bool OrderComplete(prod::AuditStore& store, const std::string& order,
                   std::optional<std::uint64_t> count) {
  prod::OrderProgress progress;
  std::string error;
  return count && store.GetOrderProgress(order, progress, error) && progress.verified >= *count;
}

std::string ResultName(const prod::BridgeResult& r) {
  if (!r.skipped.empty()) return "skipped";
  if (r.orderComplete) return "order complete";
  return r.result ? std::string(prod::ResultText(*r.result)) : "not started";
}

// A serial descriptor's text as a line shows it: printable ASCII, anything else as '?'.
std::string Printable(std::u16string_view text) {
  std::string out;
  for (const char16_t c : TextUpToFirstZero(text))
    out += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
  return out;
}

// program --dry-run: the checks of a run, reading only. Nothing is written to a bridge or to the
// database, no serial is taken, no order begun and no list imported, and a database that does
// not exist is not made. Exit 0 when a run would start every selected bridge that the order
// still needs, else 1.
int DryRun(const ProgramOptions& o, const SerialSource& source, const ChipConfiguration& templ) {
  using namespace std::chrono;
  const prod::SerialPattern& pattern = source.pattern;
  const bool list = !source.list.empty();
  std::cout << "dry run: nothing is written and no serial is taken\n"
            << "template " << o.templateFile << ": accepted\n";
  if (list)
    std::cout << "serials " << o.serialsFile << ": " << source.list.size()
              << " serial(s), each accepted; which are still free a run finds when it imports "
                 "the list\n";
  else
    std::cout << "pattern " << pattern.Text() << ": accepted\n";
  bool ready = true;
  const year_month_day today{floor<days>(prod::Clock::now())};
  std::uint64_t left = list ? source.list.size() : pattern.MaxSequence();
  std::string error;
  std::unique_ptr<prod::AuditStore> store;
  const std::string file = prod::SqliteFileOf(o.db);
  std::error_code ec;
  if (!file.empty() && !std::filesystem::exists(file, ec)) {
    std::cout << "database " << file << ": does not exist yet; a run would create it\n";
  } else if (prod::OpenAuditStore(o.db, {.readOnly = true}, store, error) &&
             (list || store->CounterRemaining(pattern, today, left, error))) {
    std::cout << "database " << (file.empty() ? prod::MaskPassword(o.db) : file)
              << ": reachable, holds the trail\n";
  } else if (!store && prod::HoldsNoTrailYet(error)) {
    // A new trail's counter starts at the beginning; `left` is the whole pattern's.
    std::cout << "database " << (file.empty() ? prod::MaskPassword(o.db) : file)
              << ": holds no production trail yet; a run would create its tables\n";
  } else {
    std::cout << "database: " << prod::OneLine(error) << "\n";
    store.reset();
    ready = false;
  }
  // The counter's next value: the serials left run up to the pattern's last.
  const std::uint64_t next = list ? 0 : pattern.MaxSequence() - left + 1;
  if (!list && left == 0)
    std::cout << "serials: none left in " << pattern.Scope(today) << "\n";
  else if (!list)
    std::cout << "serials: " << left << " left in " << pattern.Scope(today) << ", the next "
              << pattern.Format(next, today) << "\n";

  // The boards the order still needs, when it has a count.
  std::optional<std::uint64_t> places;
  if (!o.order.empty()) {
    prod::OrderProgress progress;
    if (store && !store->GetOrderProgress(o.order, progress, error)) {
      std::cout << "order \"" << o.order << "\": " << prod::OneLine(error) << "\n";
      ready = false;
    }
    std::cout << "order \"" << o.order << "\": " << progress.verified << " verified, "
              << progress.open << " open";
    if (o.count > 0) {
      const std::uint64_t taken = progress.verified + progress.open;
      places = o.count > taken ? o.count - taken : 0;
      std::cout << ", " << *places << " of its " << o.count << " board(s) to go";
    }
    std::cout << "\n";
  }

  std::vector<prod::Bridge> bridges;
  std::vector<prod::BridgeResult> skipped;
  if (!SelectBridges(o, bridges, skipped, error)) {
    std::cout << "bridges: " << error << "\n";
    return kExitDeviceFailure;
  }
  CliBridgeWriter reader(o);
  prod::StationJob job;
  job.store = store.get();
  job.templ = templ;
  job.order = o.order;
  std::uint64_t planned = 0;
  for (const prod::Bridge& b : bridges) {
    if (InterruptFlag().load()) {
      std::cout << "stopped by SIGINT or SIGTERM before every bridge was read\n";
      return kExitInterrupted;
    }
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
    std::optional<prod::Attempt> done;
    if (store && !o.order.empty() && prod::VerifiedForOrder(job, b, now, reader, done, error) &&
        done) {
      std::cout << "; verified for the order already: a run would skip it\n";
    } else if (places && planned >= *places) {
      std::cout << "; the order needs no more boards: a run would not start it\n";
    } else if (planned >= left) {
      std::cout << "; no serial is left for it\n";
      ready = false;
    } else {
      std::cout << "; would get "
                << (list ? std::string("a serial of the list")
                         : pattern.Format(next + planned, today))
                << "\n";
      ++planned;
    }
  }
  for (const prod::BridgeResult& r : skipped) {
    std::cout << r.bridge.label << " " << r.bridge.path << ": " << r.error
              << "; a run would not start it\n";
    ready = false;
  }
  const std::size_t all = bridges.size() + skipped.size();
  if (ready)
    std::cout << "a run would program " << planned << " of " << all << " bridge(s)\n";
  else
    std::cout << "a run would not program every bridge: " << planned << " of " << all
              << " would get a serial\n";
  return ready ? kExitSuccess : kExitDeviceFailure;
}

int RunProgram(const ProgramOptions& o) {
  // A signal from here on stops the station in a known state; a second one ends it at once.
  CatchInterrupts();
  ProgramReport report;
  report.json = o.json;
  report.station = o.station.empty() ? prod::DefaultStationName() : o.station;
  report.order = o.order;
  // Everything that can be refused is refused before a serial is taken or a bridge touched.
  SerialSource source;
  std::string error;
  if (!LoadSerialSource(o, source, error)) return report.Refuse(kExitUsage, error);
  std::string content;
  if (!ReadUserFile(o.templateFile, content, error))
    return report.Refuse(kExitInvalidConfiguration, error);
  // Every board gets the same record: fields the template leaves out are the defaults.
  const auto templ =
      DecodeConfiguration(content, DefaultConfiguration(), nullptr, FormatFromName(o.templateFile));
  if (!templ)
    return report.Refuse(kExitInvalidConfiguration, o.templateFile + ": " + templ.error().Text());
  if (!CheckTemplateForSource(*templ, source, error))
    return report.Refuse(kExitInvalidConfiguration, o.templateFile + ": " + error);
  ChipConfiguration sample;
  prod::WithSerial(*templ, source.sample, sample);
  if (const auto problem = ValidateForWrite(sample)) {
    return report.Refuse(kExitInvalidConfiguration,
                         o.templateFile + ": " +
                             (problem->field.empty() ? "" : problem->field + ": ") +
                             problem->message);
  }
  if (!o.allowNewIdentity && !IsDriverIdentity(templ->VendorID, templ->ProductID)) {
    return report.Refuse(
        kExitInvalidConfiguration,
        o.templateFile +
            ": its VendorID and ProductID are not a pair the bridge driver binds, so "
            "every bridge would vanish from the driver after its restart (give "
            "--allow-new-identity to write it all the same)");
  }

  if (o.dryRun) return DryRun(o, source, *templ);

  std::unique_ptr<prod::AuditStore> store;
  if (!prod::OpenAuditStore(o.db, store, error)) return report.Refuse(kExitDeviceFailure, error);
  const std::string& station = report.station;
  std::vector<prod::Bridge> bridges;
  std::vector<prod::BridgeResult> results;
  if (!SelectBridges(o, bridges, results, error)) return report.Refuse(kExitDeviceFailure, error);
  report.counts["selected"] = bridges.size();
  report.bridges = results;
  CliBridgeWriter writer(o);

  // The attempts the station left open are checked on their bridges where these are attached.
  prod::StationStart start;
  if (!store->BeginStation(station, prod::RestartCheck(*templ, bridges, writer), start, error))
    return report.Refuse(kExitDeviceFailure, error);
  report.counts["verifiedAfterRestart"] = start.verifiedAfterRestart;
  report.counts["interruptedAtStart"] = start.interrupted;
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
  job.pattern = &source.pattern;
  job.templ = *templ;
  job.station = station;
  std::optional<std::uint64_t> count;
  if (!PrepareBatch(o, *store, source, content, bridges, job, count, error, report))
    return report.Refuse(kExitDeviceFailure, error);
  std::vector<prod::BridgeResult> done = RunWatched(job, bridges, writer);
  done.insert(done.end(), results.begin(), results.end());
  const int code = InterruptFlag().load() ? StoppedExitCode()
                                          : ExitCodeOf(done, OrderComplete(*store, o.order, count));

  // A run that did not give every bridge what was asked says so in one line, and the object
  // carries it as its error.
  std::string failure;
  if (code == kExitInterrupted) {
    failure = kStopped;
  } else if (code != kExitSuccess) {
    const auto verified = std::count_if(done.begin(), done.end(), [](const prod::BridgeResult& r) {
      return r.result == prod::AttemptResult::Verified && r.recorded;
    });
    failure =
        Format("program: %d of %d bridge(s) verified and recorded%s", static_cast<int>(verified),
               static_cast<int>(done.size()),
               code == kExitVerificationMismatch ? "; a bridge does not run what was written" : "");
    std::cerr << "kl80x-cli: " << failure << "\n";
  }
  if (o.json) {
    report.bridges = done;
    JsonResult j = report.Object();
    if (!failure.empty()) j["error"] = failure;
    PrintJsonResult(std::move(j), code);
  } else {
    std::cout << prod::SummaryTable(done);
  }
  return code;
}

// The batch's options: the work order, its count, the operator, and a customer's list in place
// of the pattern (one of the two is needed; RunProgram says so).
void AddBatchOptions(CLI::App& program, ProgramOptions& o, CLI::Option* pattern) {
  auto* order = program.add_option(
      "--order", o.order,
      "The work order this batch belongs to, the same on every station; run it again to resume: "
      "a bridge already verified for the order is skipped");
  program
      .add_option("--count", o.count,
                  "Stop the order after this many verified boards, counted across every station")
      ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{1} << 53))
      ->needs(order);
  program.add_option("--operator", o.operatorName,
                     "Who runs the station, recorded with every attempt (default: the login name)");
  program
      .add_option("--serials", o.serialsFile,
                  "A customer's list of serial numbers, one a line ('#' comments, blank lines "
                  "allowed), each used once across every station")
      ->excludes(pattern);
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
  auto* pattern =
      program->add_option("--serial-pattern", o->pattern,
                          "How serial numbers are made: literal letters and digits, {YYYY} {YY} "
                          "{MM} {DD} {YYMMDD} {YYYYMMDD} (UTC date) and one counter {SEQ:N}, e.g. "
                          "KL{YYMMDD}{SEQ:06}");
  AddBatchOptions(*program, *o, pattern);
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
      ->check(WholeNumber(1, 600000));
  auto* json = program->add_flag("--json", o->json, "Print the summary as one JSON object");
  program
      ->add_flag("--dry-run", o->dryRun,
                 "Check the template, the pattern, the database and the bridges and say what a "
                 "run would do; nothing is written and no serial is taken")
      ->excludes(json);
  program->callback([&context, o] { context.exitCode = RunProgram(*o); });
}

}  // namespace kl80x::cli
