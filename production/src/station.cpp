// SPDX-License-Identifier: MIT
#include "kl80x/production/station.h"

#include <algorithm>
#include <latch>
#include <thread>

#include "kl80x/production/text.h"

namespace kl80x::production {
namespace {

std::string Hex(const ChipConfiguration& record) {
  const ChipConfigurationBytes bytes = Serialize(record);
  return HexText(bytes);
}

bool Stopped(const StationJob& job) {
  return job.stop != nullptr && job.stop->load();
}

void Tell(const StationJob& job, const BridgeResult& r, Phase phase) {
  if (job.observer) job.observer(r, phase);
}

}  // namespace

std::string ResultColumn(const BridgeResult& r) {
  if (!r.skipped.empty()) return "skipped (verified before)";
  if (r.orderComplete) return "not started (order complete)";
  if (!r.result) return "not started";
  std::string text(ResultText(*r.result));
  if (!r.recorded) text += " (not recorded)";
  return text;
}

std::string_view PhaseText(Phase phase) {
  switch (phase) {
    case Phase::Read:
      return "read";
    case Phase::Backup:
      return "backup";
    case Phase::Write:
      return "write";
    case Phase::Restart:
      return "restart";
    case Phase::Verify:
      return "verify";
    case Phase::Done:
      break;
  }
  return "result";
}

bool WithSerial(const ChipConfiguration& templ, const std::string& serial, ChipConfiguration& out) {
  const DescriptorTexts texts = ReadStringDescriptors(templ);
  out = templ;
  const std::u16string unit(serial.begin(), serial.end());  // serials are ASCII
  return BuildStringDescriptors(out, TextUpToFirstZero(texts.manufacturer),
                                TextUpToFirstZero(texts.description), unit);
}

bool CheckTemplate(const ChipConfiguration& templ, const SerialPattern& pattern,
                   std::string& error) {
  using namespace std::chrono;
  return CheckTemplateWith(templ, pattern.Format(pattern.MaxSequence(), year{2099} / December / 31),
                           error);
}

bool CheckTemplateWith(const ChipConfiguration& templ, const std::string& serial,
                       std::string& error) {
  ChipConfiguration sample;
  if (!WithSerial(templ, serial, sample)) {
    error = "the template's manufacturer or description text is empty or too long";
    return false;
  }
  if (!CheckForSetting(sample)) {
    error = "the template with serial \"" + serial +
            "\" is refused by the check for setting (its manufacturer or description holds a "
            "comma or a character outside 0x20 to 0x7E, or its FIFOClock is not 0 or 1)";
    return false;
  }
  return true;
}

OpenAttemptCheck RestartCheck(const ChipConfiguration& templ, const std::vector<Bridge>& attached,
                              BridgeWriter& reader) {
  return [templ, attached, &reader](const Attempt& attempt) {
    OpenAttemptFinding found;
    const auto bridge = std::find_if(attached.begin(), attached.end(), [&](const Bridge& b) {
      return b.instance == attempt.deviceInstance;
    });
    ChipConfiguration expected, now;
    std::string error;
    if (bridge == attached.end() || !WithSerial(templ, attempt.serial, expected) ||
        !reader.Read(*bridge, now, error))
      return found;
    reader.Release(*bridge);  // only read: Read left it open for a write
    found.afterHex = Hex(now);
    found.verified = reader.Holds(expected, now);
    if (found.verified)
      found.note = "bridge " + bridge->label + " holds serial " + attempt.serial +
                   " in the template's record";
    return found;
  };
}

bool VerifiedForOrder(const StationJob& job, const Bridge& bridge, const ChipConfiguration& now,
                      BridgeWriter& writer, std::optional<Attempt>& out, std::string& error) {
  out.reset();
  std::vector<Attempt> verified;
  if (!job.store->Query(
          {.order = job.order, .result = AttemptResult::Verified, .instance = bridge.instance},
          verified, error))
    return false;
  // The latest first: a bridge verified twice for one order holds the later serial.
  for (auto a = verified.rbegin(); a != verified.rend(); ++a) {
    ChipConfiguration expected;
    if (WithSerial(job.templ, a->serial, expected) && writer.Holds(expected, now)) {
      out = *a;
      return true;
    }
  }
  return true;
}

BridgeResult ProgramBridge(const StationJob& job, const Bridge& bridge, BridgeWriter& writer) {
  BridgeResult r;
  r.bridge = bridge;
  // Whatever way it ends, the observer hears the end.
  struct Told {
    const StationJob& job;
    const BridgeResult& r;
    ~Told() { Tell(job, r, Phase::Done); }
  } told{job, r};
  if (Stopped(job)) {
    r.error = kStoppedText;
    return r;
  }
  Tell(job, r, Phase::Read);
  ChipConfiguration before;
  if (!writer.Read(bridge, before, r.error)) return r;  // no serial taken, nothing written
  // Read leaves the bridge open for the write; every way out lets go of it.
  struct Held {
    BridgeWriter& writer;
    const Bridge& bridge;
    ~Held() { writer.Release(bridge); }
  } held{writer, bridge};
  if (!job.order.empty()) {
    std::optional<Attempt> done;
    if (!VerifiedForOrder(job, bridge, before, writer, done, r.error)) {
      r.error = "cannot tell whether it is verified for order \"" + job.order +
                "\" already, so nothing was written: " + r.error;
      return r;
    }
    if (done) {
      r.serial = done->serial;
      r.skipped = "verified for order \"" + job.order + "\" by attempt " +
                  std::to_string(done->id) + " (station \"" + done->station + "\", " +
                  done->finishedUtc + ") and still holds serial " + done->serial +
                  " in the template's record";
      return r;
    }
  }

  // The last moment to stop: past it the bridge has a serial and is seen through.
  if (Stopped(job)) {
    r.error = kStoppedText;
    return r;
  }

  Allocation allocation;
  AttemptStart start{job.station, bridge.instance, bridge.chip, Hex(before), Clock::now()};
  start.order = job.order;
  start.templateName = job.templateName;
  start.templateSha256 = job.templateSha256;
  start.operatorName = job.operatorName;
  start.programVersion = job.programVersion;
  const bool allocated = job.listId.empty()
                             ? job.store->Allocate(*job.pattern, start, allocation, r.error)
                             : job.store->AllocateFromList(job.listId, start, allocation, r.error);
  if (!allocated) {
    r.orderComplete = allocation.refusal == AllocationRefusal::OrderComplete;
    return r;
  }
  r.serial = allocation.serial;
  Tell(job, r, Phase::Backup);

  ChipConfiguration record;
  WriteReport report;
  if (!WithSerial(job.templ, allocation.serial, record)) {
    report.error = "the serial does not fit the template's string descriptors";
  } else {
    report = writer.Write(bridge, record);
  }
  r.result = report.result;
  r.error = OneLine(report.error);
  std::string storeError;
  if (!job.store->Finish(allocation.attemptId, report.result,
                         report.after ? Hex(*report.after) : "", report.error, Clock::now(),
                         storeError)) {
    r.recorded = false;
    r.error += (r.error.empty() ? "" : "; ") + storeError;
  }
  return r;
}

std::vector<BridgeResult> ProgramBridges(const StationJob& job, const std::vector<Bridge>& bridges,
                                         BridgeWriter& writer) {
  std::vector<BridgeResult> results(bridges.size());
  // Every thread is made before any begins: threads that start their bridge at once compete
  // with the making of the rest, which then takes most of a millisecond each on a busy machine
  // and spreads the bridges' starts over hundreds of milliseconds.
  std::latch start(1);
  {
    std::vector<std::jthread> threads;
    threads.reserve(bridges.size());
    // Lets the threads made so far go on every way out, a failed making too, before they are
    // joined.
    struct Go {
      std::latch& start;
      ~Go() { start.count_down(); }
    } go{start};
    for (std::size_t i = 0; i < bridges.size(); ++i) {
      threads.emplace_back([&, i] {
        start.wait();
        results[i] = ProgramBridge(job, bridges[i], writer);
      });
    }
  }  // every thread joined here
  return results;
}

bool AllVerified(const std::vector<BridgeResult>& results) {
  return std::all_of(results.begin(), results.end(), [](const BridgeResult& r) {
    return (r.result == AttemptResult::Verified && r.recorded) || !r.skipped.empty();
  });
}

std::string SummaryTable(const std::vector<BridgeResult>& results) {
  std::vector<std::vector<std::string>> rows{{"BRIDGE", "SERIAL", "RESULT"}};
  for (const BridgeResult& r : results) rows.push_back({r.bridge.label, r.serial, ResultColumn(r)});
  std::string table = AlignColumns(rows);
  for (const BridgeResult& r : results) {
    if (!r.skipped.empty()) table += r.bridge.label + ": " + r.skipped + "\n";
    if (!r.error.empty()) table += r.bridge.label + ": " + OneLine(r.error) + "\n";
  }
  return table;
}

}  // namespace kl80x::production
