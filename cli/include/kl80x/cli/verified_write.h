// SPDX-License-Identifier: MIT
// The whole verified write of one bridge, for every command that programs bridges: read what it
// holds, guard its USB identity, validate, back up and write, all on one open handle; then wait
// for that bridge (same device path, same device-instance number) to leave and come back
// (bounded), open it by its path, read it back and compare. The erase is the same road with the
// erase request, confirmed by the bridge running its DEFAULT configuration.
//
// Blocking; safe to run for different bridges on several threads at once (each call opens and
// releases its own bridge), once the process's logger exists: call InstallCliLogger or
// EnsureCliLogger (cli_logger.h) before the threads start.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kl80x/cli/bridges.h"
#include "kl80x/cli/config_json.h"
#include "kl80x/config/chip_configuration.h"
#include "kl80x/session/sleeper.h"

namespace kl80x::cli {

// Told how the wait for the restart goes; the command line shows it as a live status line.
class Progress {
 public:
  virtual ~Progress() = default;
  virtual void Status(std::string_view line) = 0;
  virtual void Done() = 0;
};

enum class WriteOutcome {
  Verified,        // the bridge runs CUSTOM, Valid and matches (or, for an erase, DEFAULT)
  Written,         // written and back, not compared (no verification asked for)
  Refused,         // validation or the identity guard refused it: nothing was sent
  DeviceFailure,   // before anything was written: no bridge, read or backup failed
  WriteFailed,     // the write or erase request failed
  NotBack,         // the bridge did not come back within the bound
  ReadBackFailed,  // it came back but could not be read
  Mismatch,        // it came back but does not run what was written
  NotVerified,     // read back, but not shown to be the same bridge
  Interrupted,     // stopped by the caller's flag; bridgeState says what the bridge holds
  Unchanged,       // the bridge already held the record: nothing was sent
};

// The exit code of an outcome: 0, 1, 3, 4 or 130 (interrupted).
int ExitCodeOf(WriteOutcome outcome);
const char* OutcomeName(WriteOutcome outcome);  // "verified", "write failed", ...

// The steps of a verified write after the backup, as a live status shows them.
enum class WritePhase { Write, Restart, Verify };

struct WriteRequest {
  Selector selector;
  // When not 0, the bridge with this device-instance number, whatever the selector says: it
  // stays the same while other bridges restart and positions in the list shift. With `path`
  // as well, the bridge at that path with that number.
  std::uint32_t instance = 0;
  std::string path;
  // The record to write; nothing for an erase.
  std::optional<ChipConfiguration> record;
  bool allowNewIdentity = false;
  bool backup = true;
  bool verify = true;
  // How long the bridge may take to leave and to come back after the write. It is known to
  // have left when the handle that sent the write fails, and to be back when its path opens;
  // both are looked at every poll interval.
  std::chrono::milliseconds leaveBound{3000};
  std::chrono::milliseconds returnBound{15000};
  std::chrono::milliseconds pollInterval{1};
  Progress* progress = nullptr;  // may be null
  Sleeper* sleeper = nullptr;    // null: real sleeps
  // Once set, the library call in flight completes and nothing more is sent: before the write
  // nothing is written, after it the wait ends and the result says what the bridge may hold.
  const std::atomic<bool>* stop = nullptr;
  // Told the backup's path as soon as it is saved, before anything is sent; may be empty.
  std::function<void(const std::string&)> backupSaved;
  // Told as the write request is sent, as the wait for the restart begins and as the read-back
  // begins; may be empty.
  std::function<void(WritePhase)> phase;
};

struct WriteResult {
  WriteOutcome outcome = WriteOutcome::DeviceFailure;
  std::string error;        // empty on success; what failed and what the bridge now holds
  std::string bridgeState;  // "unchanged", "written and verified", "written, not verified" ...
  std::optional<ChipConfiguration> before;  // what the bridge held before
  std::optional<ChipConfiguration> after;   // what it held when read back
  std::string backupPath;                   // empty when no backup was made
  bool backupAnnounced = false;             // backupSaved was told the path
  bool logged = false;                      // the outcome is in the log already
  std::uint32_t instance = 0;               // the bridge's device-instance number
  std::string path;                         // its device path
  std::uint32_t index = 0;                  // its position when the selector was resolved
  std::vector<FieldDifference> mismatches;  // written vs read back, when they differ
  // From the end of the write request until the bridge was back (zero when it was not waited
  // for): the restart as this call saw it.
  std::chrono::microseconds restartTime{0};
};

// The byte positions that the chip keeps: everything except the status byte
// (FlashEEPROMDetection) and bits 10 and 11 of OptionalFeatureSupport, which the library clears
// on the way. True when `written` and `readBack` agree on all of them.
bool ChipKeptFieldsMatch(const ChipConfiguration& written, const ChipConfiguration& readBack);

// What the bridge is asked to store for `record`: the status byte is the chip's own and is sent
// as 0, and bits 10 and 11 of OptionalFeatureSupport are cleared as the library does.
ChipConfiguration AsWritten(const ChipConfiguration& record);

// True when the bridge, which holds `current`, runs it as a valid custom configuration and
// `record` as written would be the same bytes (the status byte aside): writing it changes nothing.
bool AlreadyHolds(const ChipConfiguration& current, const ChipConfiguration& record);

// `error` with "; nothing was written" at the end of its first line, before a list that follows.
std::string NothingWritten(const std::string& error);

// Logs (user-facing, so the --log file has it) what a write or erase of one bridge came to: the
// bridge, the outcome, what it holds or what failed, and the backup.
void LogWriteOutcome(std::string_view verb, const WriteResult& result);

// The read of a command, and the one that comes before a write: ReadWithRetry by `selector` (or
// `instance`), or ReadIdentityWithRetry when `path` is not empty, with a status line on
// `progress` (may be null) while it goes on, as the wait for the restart has one: what is read,
// for how long, and between two attempts why the last one failed. With `whileBlocked` the line is
// also redrawn while one library call blocks (a thread of its own); without, only between
// attempts. Blocking as the read; `bridge` is left open on success.
bool ReadWithStatus(const Selector& selector, std::uint32_t instance, const std::string& path,
                    Progress* progress, Sleeper& sleeper, ChipConfiguration& record,
                    std::string& error, OpenBridge& bridge, bool whileBlocked = true);

// Opens and reads the bridge that the request names (ReadWithStatus), then VerifiedWriteOn.
WriteResult VerifiedWrite(const WriteRequest& request);

// The write of a bridge that the caller has opened and read (`before`): the identity guard, the
// backup and the write go on that same handle, so no other writer can come between the read and
// the write. `bridge` is closed on return. `request.selector`, `instance` and `path` are not
// used. The outcome is logged (LogWriteOutcome).
WriteResult VerifiedWriteOn(OpenBridge& bridge, const ChipConfiguration& before,
                            const WriteRequest& request);

}  // namespace kl80x::cli
