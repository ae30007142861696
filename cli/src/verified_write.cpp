// SPDX-License-Identifier: MIT
// The verified write: backup, write on the handle that read, wait for the same bridge to leave
// and come back, read back and compare. One subject, one sequence of steps over one bridge.
#include "kl80x/cli/verified_write.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "kl80x/cli/backup.h"
#include "kl80x/cli/validation.h"
#include "kl80x/log/format.h"
#include "kl80x/log/logger.h"
#include "kl80x/session/read_retry.h"
#include "kl80x/session/session.h"

namespace kl80x::cli {
namespace {

using Clock = std::chrono::steady_clock;

// The progress line of one operation: redrawn at most ten times a second, and at least every
// half second while a wait goes on, even while one library call blocks (a thread of its own
// redraws the last line with the time waited), unless `whileBlocked` is false: then it is
// drawn only when the operation says how it goes. Every call on the Progress goes through
// here, under one lock.
class Ticker {
 public:
  explicit Ticker(Progress* progress, bool whileBlocked = true) : progress_(progress) {
    if (progress_ != nullptr && whileBlocked) thread_ = std::thread([this] { Redraw(); });
  }
  ~Ticker() {
    if (!thread_.joinable()) return;
    {
      const std::lock_guard<std::mutex> hold(lock_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  void Show(const std::string& what, Clock::time_point since) {
    if (progress_ == nullptr) return;
    const std::lock_guard<std::mutex> hold(lock_);
    what_ = what;
    since_ = since;
    if (!shown_ || Clock::now() - last_ >= kFastest) Draw();
  }
  void Done() {
    if (progress_ == nullptr) return;
    const std::lock_guard<std::mutex> hold(lock_);
    what_.clear();
    shown_ = false;
    progress_->Done();
  }

 private:
  static constexpr std::chrono::milliseconds kFastest{100};
  static constexpr std::chrono::milliseconds kSlowest{500};

  void Draw() {
    const auto now = Clock::now();
    shown_ = true;
    last_ = now;
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - since_);
    progress_->Status(Format("%s ... %d.%d s", what_, static_cast<int>(waited.count() / 1000),
                             static_cast<int>(waited.count() % 1000 / 100)));
  }
  void Redraw() {
    std::unique_lock<std::mutex> hold(lock_);
    while (!stop_) {
      wake_.wait_for(hold, kSlowest);
      if (!stop_ && !what_.empty() && Clock::now() - last_ >= kSlowest) Draw();
    }
  }

  Progress* progress_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool shown_ = false;
  std::string what_;
  Clock::time_point since_{}, last_{};
  std::thread thread_;
};

bool Stopped(const WriteRequest& req) {
  return req.stop != nullptr && req.stop->load();
}

std::string Named(std::uint32_t instance) {
  return instance != 0 ? Format("bridge i%u", instance) : std::string("the bridge");
}

// Polls the handle that sent the write until a request on it fails: the bridge has left, however
// quickly it came back. False when it is still answering at the bound (it did not restart).
bool WaitToLeave(const WriteRequest& req, Sleeper& sleeper, Ticker& ticker, OpenBridge& bridge) {
  const auto start = Clock::now();
  for (;;) {
    std::uint32_t version = 0;
    if (XQ_GetDriverVersion(bridge.device.m_hDevice, &version) != status::Ok) return true;
    if (Clock::now() - start >= req.leaveBound || Stopped(req)) return false;
    ticker.Show(Named(bridge.instance) + " restarting", start);
    sleeper.Sleep(req.pollInterval);
  }
}

// Tries to open the bridge at `path` with `instance` until it opens or `bound` passes; the open
// itself is the sign that it is back. Tried again at each change that concerns that path (at
// each of a test's sleeps when the request has a sleeper): other bridges' restarts do not wake
// it. `last` holds the last open's status.
bool WaitForReturn(const WriteRequest& req, Sleeper& sleeper, Ticker& ticker,
                   const std::string& path, std::uint32_t instance, std::chrono::milliseconds bound,
                   Clock::time_point since, OpenBridge& out, BridgeStatus& last) {
  // The progress line's pace, and how soon a stop is seen, when nothing changes.
  constexpr std::chrono::milliseconds kQuietPace{100};
  std::uint64_t seen = XQ_GetDeviceChanges(path.c_str());
  for (;;) {
    std::string error;
    if (OpenIdentity(path, instance, out, error, &last)) return true;
    if (Clock::now() - since >= bound || Stopped(req)) return false;
    ticker.Show(Named(instance) + (last == status::OpenFailed ? " is back but held elsewhere"
                                   : last == status::NoDevice ? " restarting"
                                                              : " is back but does not answer"),
                since);
    if (req.sleeper != nullptr) {
      sleeper.Sleep(req.pollInterval);
    } else {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(bound - (Clock::now() - since));
      seen = XQ_WaitForDeviceChange(
          path.c_str(), seen,
          static_cast<std::uint32_t>(
              std::clamp(left, std::chrono::milliseconds(1), kQuietPace).count()));
    }
  }
}

bool RunsCustomAndValid(const ChipConfiguration& r) {
  return (r.FlashEEPROMDetection & kCustomConfigUsed) != 0 &&
         (r.FlashEEPROMDetection & (kCustomConfigInvalid | kCustomChecksumInvalid)) == 0;
}

// After a failed write request: what does the bridge hold now? Read it if it can be reached at
// its path, under its instance number.
std::string StateAfterFailedWrite(const WriteRequest& req, Sleeper& sleeper, WriteResult& result,
                                  const ChipConfiguration* sent) {
  const std::string backup =
      result.backupPath.empty() ? std::string() : " (backup: " + result.backupPath + ")";
  OpenBridge bridge;
  BridgeStatus last = status::Ok;
  Ticker ticker(req.progress);
  // It may be restarting with the new record, or it was unplugged.
  const bool back =
      !result.path.empty() && WaitForReturn(req, sleeper, ticker, result.path, result.instance,
                                            req.returnBound, Clock::now(), bridge, last);
  ticker.Done();
  if (!back && !result.path.empty() && last != status::NoDevice && last != status::OpenFailed) {
    return "the bridge is attached but does not answer in time (" + StatusText(last) +
           "); it holds either its previous configuration" + backup +
           " or the new one: read it once it answers";
  }
  if (!back) {
    return "the bridge is gone; it holds either its previous configuration" + backup +
           " or the new one: read it once it is back";
  }
  ChipConfiguration now;
  std::string error;
  if (!ReadOnce(bridge, now, error)) {
    return "the bridge cannot be read (" + error + "); it holds either its previous configuration" +
           backup + " or the new one";
  }
  result.after = now;
  if (result.before && ChipKeptFieldsMatch(*result.before, now)) {
    return "the bridge still holds its previous configuration, unchanged";
  }
  if (sent != nullptr && ChipKeptFieldsMatch(*sent, now)) {
    return "the bridge holds the new configuration all the same";
  }
  return "the bridge holds neither its previous configuration nor the new one" + backup;
}

}  // namespace

int ExitCodeOf(WriteOutcome outcome) {
  switch (outcome) {
    case WriteOutcome::Verified:
    case WriteOutcome::Written:
      return 0;
    case WriteOutcome::Refused:
      return 4;
    case WriteOutcome::Mismatch:
      return 3;
    case WriteOutcome::DeviceFailure:
    case WriteOutcome::WriteFailed:
    case WriteOutcome::NotBack:
    case WriteOutcome::ReadBackFailed:
    case WriteOutcome::NotVerified:
      return 1;
    case WriteOutcome::Interrupted:
      return 130;
    case WriteOutcome::Unchanged:
      return 0;
  }
  return 1;
}

const char* OutcomeName(WriteOutcome outcome) {
  switch (outcome) {
    case WriteOutcome::Verified:
      return "verified";
    case WriteOutcome::Written:
      return "written";
    case WriteOutcome::Refused:
      return "refused";
    case WriteOutcome::DeviceFailure:
      return "device failure";
    case WriteOutcome::WriteFailed:
      return "write failed";
    case WriteOutcome::NotBack:
      return "not back";
    case WriteOutcome::ReadBackFailed:
      return "read-back failed";
    case WriteOutcome::Mismatch:
      return "verification mismatch";
    case WriteOutcome::NotVerified:
      return "not verified";
    case WriteOutcome::Interrupted:
      return "interrupted";
    case WriteOutcome::Unchanged:
      return "unchanged";
  }
  return "unknown";
}

bool ChipKeptFieldsMatch(const ChipConfiguration& written, const ChipConfiguration& readBack) {
  const ChipConfigurationBytes a = Serialize(written), b = Serialize(readBack);
  for (std::size_t i = 0; i < kChipConfigurationSize; ++i) {
    if (i == offsets::FlashEEPROMDetection) continue;
    // The bits the library clears on a set lie in the high byte of OptionalFeatureSupport.
    const std::uint8_t mask = i == offsets::OptionalFeatureSupport + 1
                                  ? static_cast<std::uint8_t>(kClearedOnSetMask >> 8)
                                  : 0xFF;
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

ChipConfiguration AsWritten(const ChipConfiguration& record) {
  ChipConfiguration r = record;
  r.FlashEEPROMDetection = 0;
  ClearBitsClearedOnSet(r);
  return r;
}

bool AlreadyHolds(const ChipConfiguration& current, const ChipConfiguration& record) {
  if (!RunsCustomAndValid(current)) return false;
  ChipConfiguration held = current;
  held.FlashEEPROMDetection = 0;
  return Serialize(held) == Serialize(AsWritten(record));
}

namespace {

// The read's retry rule sleeps through this between two attempts: the status line then says why
// the attempt failed, and which one comes next.
class ReadRetrySleeper final : public Sleeper {
 public:
  ReadRetrySleeper(Sleeper& inner, Ticker& ticker, std::string what, const std::string& error,
                   const OpenBridge& bridge, Clock::time_point since)
      : inner_(inner),
        ticker_(ticker),
        what_(std::move(what)),
        error_(error),
        bridge_(bridge),
        since_(since) {}

  void Sleep(std::chrono::milliseconds duration) override {
    // Once one attempt has opened the bridge, it is named by its instance number.
    if (bridge_.instance != 0) what_ = "reading " + Named(bridge_.instance);
    ++attempt_;
    // The failure's first line, less the bridge's name that the line begins with already.
    std::string why = error_.substr(0, error_.find('\n'));
    const std::string subject = what_.substr(what_.find(' ') + 1) + ": ";
    if (why.starts_with(subject)) why.erase(0, subject.size());
    ticker_.Show(Format("%s: attempt %d of %d failed: %s; trying again", what_, attempt_,
                        kMaxReadAttempts, why),
                 since_);
    inner_.Sleep(duration);
    ticker_.Show(Format("%s: attempt %d of %d", what_, attempt_ + 1, kMaxReadAttempts), since_);
  }

 private:
  Sleeper& inner_;
  Ticker& ticker_;
  std::string what_;
  const std::string& error_;
  const OpenBridge& bridge_;
  Clock::time_point since_;
  int attempt_ = 0;
};

}  // namespace

bool ReadWithStatus(const Selector& selector, std::uint32_t instance, const std::string& path,
                    Progress* progress, Sleeper& sleeper, ChipConfiguration& record,
                    std::string& error, OpenBridge& bridge, bool whileBlocked) {
  const std::string what =
      "reading " + (instance != 0 || !path.empty() ? Named(instance) : selector.Describe());
  const auto since = Clock::now();
  Ticker ticker(progress, whileBlocked);
  ticker.Show(what, since);
  ReadRetrySleeper between(sleeper, ticker, what, error, bridge, since);
  const bool read = !path.empty()
                        ? ReadIdentityWithRetry(path, instance, record, between, error, bridge)
                        : ReadWithRetry(selector, instance, record, between, error, bridge);
  ticker.Done();
  return read;
}

WriteResult VerifiedWrite(const WriteRequest& req) {
  RealSleeper realSleeper;
  Sleeper& sleeper = req.sleeper != nullptr ? *req.sleeper : realSleeper;
  WriteResult result;
  result.bridgeState = "unchanged";

  // Nothing is opened for a record that the window's rules or the firmware would refuse.
  if (req.record) {
    if (const auto problem = ValidateForWrite(*req.record)) {
      result.outcome = WriteOutcome::Refused;
      result.error = (problem->field.empty() ? "" : problem->field + ": ") + problem->message +
                     "; nothing was written";
      return result;
    }
  }

  // What the bridge holds now, by the window's read rule; the bridge stays open for the write.
  OpenBridge bridge;
  ChipConfiguration before;
  std::string error;
  const bool read = ReadWithStatus(req.selector, req.instance, req.path, req.progress, sleeper,
                                   before, error, bridge);
  if (!read) {
    result.outcome = WriteOutcome::DeviceFailure;
    result.error = NothingWritten(error);
    return result;
  }
  return VerifiedWriteOn(bridge, before, req);
}

namespace {

WriteResult WriteAndVerify(OpenBridge& bridge, const ChipConfiguration& before,
                           const WriteRequest& req) {
  RealSleeper realSleeper;
  Sleeper& sleeper = req.sleeper != nullptr ? *req.sleeper : realSleeper;
  const bool erase = !req.record.has_value();
  WriteResult result;
  result.bridgeState = "unchanged";
  result.before = before;
  result.instance = bridge.instance;
  result.path = bridge.path;
  result.index = bridge.index;
  std::string error;

  // 1. Nothing is sent that the window's rules or the firmware would refuse.
  if (!erase) {
    if (const auto problem = ValidateForWrite(*req.record)) {
      bridge.device.Close();
      result.outcome = WriteOutcome::Refused;
      result.error = (problem->field.empty() ? "" : problem->field + ": ") + problem->message +
                     "; nothing was written";
      return result;
    }
  }

  // 2. The identity guard.
  if (!erase && !req.allowNewIdentity) {
    if (const auto problem = IdentityChangeProblem(before, *req.record)) {
      bridge.device.Close();
      result.outcome = WriteOutcome::Refused;
      result.error = *problem + "; nothing was written";
      return result;
    }
  }

  // 3. The backup comes before anything is written.
  if (req.backup) {
    const auto path = SaveBackup(before, bridge.instance, error);
    if (!path) {
      bridge.device.Close();
      result.outcome = WriteOutcome::DeviceFailure;
      result.error = "the backup cannot be saved: " + error + "; nothing was written";
      return result;
    }
    result.backupPath = *path;
    if (req.backupSaved) {
      req.backupSaved(*path);
      result.backupAnnounced = true;
    }
  }
  if (Stopped(req)) {
    bridge.device.Close();
    result.outcome = WriteOutcome::Interrupted;
    result.bridgeState =
        "unchanged: interrupted before the write, it holds its previous configuration";
    result.error = result.bridgeState;
    return result;
  }

  // 4. The write itself, on the handle the record was read through.
  ChipConfiguration sent;
  if (!erase) sent = AsWritten(*req.record);
  LogDiagnostic("SendData");
  if (!erase) {
    LogUserFacing("WRITE CONFIGURATION");
    LogHexDump(sent);
  }
  ChipConfiguration request = sent;
  if (req.phase) req.phase(WritePhase::Write);
  const BridgeStatus s =
      XQ_SetChipConfiguration(bridge.device.m_hDevice, erase ? nullptr : &request);
  if (s != status::Ok) {
    bridge.device.Close();
    LogDiagnostic("\t%s FAILED! XQ_SetChipConfiguration [0x%x]", "kl80x-cli", s);
    result.outcome = WriteOutcome::WriteFailed;
    result.error = std::string(erase ? "the erase" : "the write") + " failed: " + StatusText(s);
    result.bridgeState = StateAfterFailedWrite(req, sleeper, result, erase ? nullptr : &sent);
    result.error += "; " + result.bridgeState;
    return result;
  }
  LogDiagnostic("\tWriteConfigureSettings SUCCESSFUL!");
  // What an erase did is said as an erase.
  const std::string done = erase ? "erased" : "written";
  result.bridgeState = done + ", not verified";
  if (req.phase) req.phase(WritePhase::Restart);

  // 5. The bridge restarts: the handle that sent the write fails once it has left, and its path
  // opens again once it is back. A bridge that never left is still the one behind the handle.
  const auto written = Clock::now();
  Ticker ticker(req.progress);
  OpenBridge again;
  const auto interrupted = [&] {
    ticker.Done();
    result.outcome = WriteOutcome::Interrupted;
    result.bridgeState =
        "unknown: interrupted after the write, before the bridge was read back; it holds the new "
        "configuration or, if the write did not take, its previous one";
    result.error = result.bridgeState;
    if (!result.backupPath.empty()) result.error += " (backup: " + result.backupPath + ")";
    return result;
  };
  const bool left = WaitToLeave(req, sleeper, ticker, bridge);
  if (Stopped(req)) return interrupted();
  if (!left) {
    std::swap(again.device.m_hDevice, bridge.device.m_hDevice);
    again.instance = bridge.instance;
    again.path = bridge.path;
  } else {
    bridge.device.Close();
    BridgeStatus last = status::Ok;
    const bool back = WaitForReturn(req, sleeper, ticker, result.path, result.instance,
                                    req.returnBound, written, again, last);
    result.restartTime =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - written);
    if (Stopped(req)) return interrupted();
    if (!back && last != status::NoDevice && last != status::OpenFailed) {
      // An open fails so only once it has reached the bridge at its path with its instance
      // number: the bridge is back, but its last open before the bound got no answer in time
      // (or a failure).
      ticker.Done();
      result.outcome = WriteOutcome::ReadBackFailed;
      const std::string where = result.instance != 0
                                    ? Format("at %s, with its device-instance number", result.path)
                                    : Format("at %s", result.path);
      result.error = Format(
          "%s came back after the %s (%s) but %s: its last open ended with %s at the bound of %d "
          "ms; it was %s and is not verified",
          Named(result.instance), erase ? "erase" : "write", where,
          last == status::TimedOut ? "did not answer in time"
                                   : "could not be opened to be read back",
          StatusText(last), static_cast<int>(req.returnBound.count()), done);
      if (last == status::TimedOut)
        result.error +=
            " (a bridge this slow needs a longer reply time-out: ZEBL_REPLY_TIMEOUT_MS)";
      if (!result.backupPath.empty()) result.error += "; backup: " + result.backupPath;
      return result;
    }
    if (!back) {
      ticker.Done();
      result.outcome = WriteOutcome::NotBack;
      if (last == status::OpenFailed) {
        result.error = Format(
            "the bridge (device-instance number %u) came back after the %s but was held by "
            "another program until the bound of %d ms",
            result.instance, erase ? "erase" : "write", static_cast<int>(req.returnBound.count()));
      } else {
        result.error = Format(
            "the bridge (device-instance number %u) did not come back within %d ms after the %s",
            result.instance, static_cast<int>(req.returnBound.count()), erase ? "erase" : "write");
      }
      if (!erase && !IsDriverIdentity(sent.VendorID, sent.ProductID)) {
        result.error += Format(
            ": it now runs VendorID 0x%04X, ProductID 0x%04X, which the bridge "
            "driver does not bind, so it stays out of reach until a driver "
            "for that identity is installed",
            static_cast<unsigned>(sent.VendorID), static_cast<unsigned>(sent.ProductID));
      }
      if (!result.backupPath.empty()) result.error += "; backup: " + result.backupPath;
      return result;
    }
  }
  if (!req.verify) {
    ticker.Done();
    result.outcome = WriteOutcome::Written;
    return result;
  }

  // 6. Read back, on the bridge opened at its path under its instance number, and compare.
  if (req.phase) req.phase(WritePhase::Verify);
  ticker.Show(Named(result.instance) + " is back: reading it", Clock::now());
  ChipConfiguration after;
  const bool readBack =
      ReadOnce(again, after, error) ||
      ReadIdentityWithRetry(result.path, result.instance, after, sleeper, error, again);
  ticker.Done();
  if (!readBack) {
    result.outcome = WriteOutcome::ReadBackFailed;
    result.error = "the bridge came back but cannot be read: " + error + "; it was " + done +
                   " and is not verified";
    return result;
  }
  again.device.Close();
  result.after = after;
  if (result.instance == 0) {
    // Only the path is known: another bridge could stand there now.
    result.outcome = WriteOutcome::NotVerified;
    result.bridgeState =
        done +
        ", not verified: the system cannot tell device-instance numbers, so the bridge read back "
        "is not shown to be the one " +
        done;
    result.error = result.bridgeState;
    return result;
  }

  if (erase) {
    if ((after.FlashEEPROMDetection & kCustomConfigUsed) == 0) {
      result.outcome = WriteOutcome::Verified;
      result.bridgeState = "erased: runs its DEFAULT configuration";
    } else {
      result.outcome = WriteOutcome::Mismatch;
      result.bridgeState = "erase requested, but the bridge still runs a CUSTOM configuration";
      result.error = result.bridgeState;
    }
    return result;
  }
  result.mismatches = Differences(sent, after, true);
  const bool matches = ChipKeptFieldsMatch(sent, after);
  if (matches && RunsCustomAndValid(after)) {
    result.outcome = WriteOutcome::Verified;
    result.bridgeState = "written and verified";
    result.mismatches.clear();
    return result;
  }
  result.outcome = WriteOutcome::Mismatch;
  if (!RunsCustomAndValid(after)) {
    result.bridgeState = Format(
        "written, but the bridge runs its %s configuration (status 0x%02X: validity %s, "
        "checksum %s)",
        (after.FlashEEPROMDetection & kCustomConfigUsed) != 0 ? "CUSTOM" : "DEFAULT",
        static_cast<unsigned>(after.FlashEEPROMDetection),
        (after.FlashEEPROMDetection & kCustomConfigInvalid) != 0 ? "Invalid" : "Valid",
        (after.FlashEEPROMDetection & kCustomChecksumInvalid) != 0 ? "Invalid" : "Valid");
  } else {
    result.bridgeState = "written, but what the bridge runs differs from what was written";
  }
  result.error = result.bridgeState;
  if (!result.backupPath.empty()) result.error += "; backup: " + result.backupPath;
  return result;
}

}  // namespace

std::string NothingWritten(const std::string& error) {
  const std::size_t end = std::min(error.find('\n'), error.size());
  return error.substr(0, end) + "; nothing was written" + error.substr(end);
}

void LogWriteOutcome(std::string_view verb, const WriteResult& result) {
  const std::string bridge = result.instance != 0
                                 ? Format("bridge i%u (%s)", result.instance, result.path)
                                 : std::string("the bridge");
  const std::string& state = result.error.empty() ? result.bridgeState : result.error;
  LogUserFacing("%s %s: %s: %s; backup: %s", std::string(verb), bridge, OutcomeName(result.outcome),
                state, result.backupPath.empty() ? std::string("none") : result.backupPath);
}

WriteResult VerifiedWriteOn(OpenBridge& bridge, const ChipConfiguration& before,
                            const WriteRequest& req) {
  WriteResult result = WriteAndVerify(bridge, before, req);
  LogWriteOutcome(req.record ? "write" : "erase", result);
  result.logged = true;
  return result;
}

}  // namespace kl80x::cli
