// SPDX-License-Identifier: MIT
// One station's run: every bridge gets the template with its own serial, taken from the store
// before anything is written, written and verified, and its attempt closed with the result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kl80x/config/chip_configuration.h"
#include "kl80x/production/audit_store.h"
#include "kl80x/production/serial_pattern.h"

namespace kl80x::production {

// The name a station records when none is given: the machine's host name.
std::string DefaultStationName();

// One attached bridge, named by what stays the same while it restarts.
struct Bridge {
  std::uint32_t instance = 0;  // device-instance number
  std::string chip;            // "KL800", "KL801", ...
  std::string label;           // how the summary names it
  std::string path;            // device path; empty: found by the instance number
};

struct WriteReport {
  // Verified, WriteFailed (the bridge kept its old record), WrittenNotVerified or Mismatch.
  AttemptResult result = AttemptResult::WriteFailed;
  std::string error;                       // empty when verified
  std::optional<ChipConfiguration> after;  // the record read back, when there was one
};

// The seam to the verified write of the command line; tests use a fake. Both calls block and
// may run for different bridges on several threads at once.
class BridgeWriter {
 public:
  virtual ~BridgeWriter() = default;
  // The record the bridge holds now; nothing is written. The bridge stays open for the Write
  // that follows, so that no other writer comes between, until Write or Release.
  virtual bool Read(const Bridge& bridge, ChipConfiguration& record, std::string& error) = 0;
  // Backs up and writes on the bridge that Read left open, waits for the restart, reads back
  // and compares.
  virtual WriteReport Write(const Bridge& bridge, const ChipConfiguration& record) = 0;
  // Lets go of the bridge that Read left open when no Write follows; nothing when none is.
  virtual void Release(const Bridge& /*bridge*/) {}
  // Whether `now`, read from a bridge, is what a verified write of `written` leaves on it. The
  // default: the same bytes.
  virtual bool Holds(const ChipConfiguration& written, const ChipConfiguration& now) {
    return Serialize(written) == Serialize(now);
  }
};

// The check of a station's start (AuditStore::BeginStation): an open attempt whose bridge is among
// `attached` is read, and found verified when it holds the template with the attempt's serial.
OpenAttemptCheck RestartCheck(const ChipConfiguration& templ, const std::vector<Bridge>& attached,
                              BridgeWriter& reader);

struct BridgeResult {
  Bridge bridge;
  std::string serial;                   // empty when none was taken
  std::optional<AttemptResult> result;  // none when the bridge was not started
  std::string error;
  bool recorded = true;  // false when the result could not be stored in the trail
  // Not programmed again: the trail shows it verified for the order and it holds that serial.
  // Says which attempt; `serial` is the one it holds.
  std::string skipped;
  bool orderComplete = false;  // not started: every place of the order was taken
};

// `templ` with its serial-number text replaced by `serial`; the other texts and fields stay.
// False when the texts do not fit.
bool WithSerial(const ChipConfiguration& templ, const std::string& serial, ChipConfiguration& out);

// Refuses, before anything starts, a template that the check for setting refuses once it holds
// a serial of the pattern.
bool CheckTemplate(const ChipConfiguration& templ, const SerialPattern& pattern,
                   std::string& error);
// The same for one serial, such as the longest of a customer's list.
bool CheckTemplateWith(const ChipConfiguration& templ, const std::string& serial,
                       std::string& error);

struct StationJob {
  AuditStore* store = nullptr;
  const SerialPattern* pattern = nullptr;  // where serials come from, unless `listId` is set
  ChipConfiguration templ;
  std::string station;
  std::string listId = {};  // an imported serial list (AuditStore::ImportSerialList) to take from
  // What each attempt records of its batch (see AttemptStart). With an order, a bridge that the
  // trail shows verified for it and that holds that serial is skipped.
  std::string order = {};
  std::string templateName = {};
  std::string templateSha256 = {};
  std::string operatorName = {};
  std::string programVersion = {};
};

// The job's order's attempt that verified `bridge` (by its instance number) and whose serial the
// record `now`, read from the bridge, holds in the template's record (the latest such one), or
// none. Fails when the trail cannot be read.
bool VerifiedForOrder(const StationJob& job, const Bridge& bridge, const ChipConfiguration& now,
                      BridgeWriter& writer, std::optional<Attempt>& out, std::string& error);

// Reads the bridge, takes a serial and records the attempt (with the record it held), writes and
// verifies, and closes the attempt. A failed read takes no serial and writes nothing, and so does
// a bridge already verified for the job's order (VerifiedForOrder) or an order whose places are
// all taken.
BridgeResult ProgramBridge(const StationJob& job, const Bridge& bridge, BridgeWriter& writer);

// ProgramBridge for every bridge at once, each on its own thread; results in the bridges' order.
std::vector<BridgeResult> ProgramBridges(const StationJob& job, const std::vector<Bridge>& bridges,
                                         BridgeWriter& writer);

// True when every bridge verified and its result was recorded, or was skipped as verified before.
bool AllVerified(const std::vector<BridgeResult>& results);

// The summary: a header line and one line per bridge (bridge, serial, result), columns aligned,
// then one line per failure with its error.
std::string SummaryTable(const std::vector<BridgeResult>& results);

}  // namespace kl80x::production
