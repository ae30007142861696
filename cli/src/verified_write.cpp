#include "kl80x/cli/verified_write.h"

#include <algorithm>
#include <thread>

#include "kl80x/cli/backup.h"
#include "kl80x/cli/validation.h"
#include "kl80x/log/format.h"
#include "kl80x/log/logger.h"
#include "kl80x/port/driver_port.h"
#include "kl80x/session/session.h"

namespace kl80x::cli {
namespace {

using Clock = std::chrono::steady_clock;

bool IsPresent(std::uint32_t instance) {
  std::vector<std::uint32_t> instances;
  if (!PresentInstances(instances)) return false;
  return std::find(instances.begin(), instances.end(), instance) != instances.end();
}

// Enumerates until the bridge's presence is `wanted` or `bound` passes: again at each change of
// the device list, or at each of a test's sleeps.
bool WaitForPresence(const WriteRequest& req, Sleeper& sleeper, std::uint32_t instance, bool wanted,
                     std::chrono::milliseconds bound, const char* what) {
  // The status line's pace when nothing changes.
  constexpr std::chrono::milliseconds kStatusPace{100};
  const auto start = Clock::now();
  port::DriverPort& port = port::ActivePort();
  std::uint64_t seen = port.DeviceListChanges();
  for (;;) {
    if (IsPresent(instance) == wanted) return true;
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    if (waited >= bound) return false;
    if (req.progress != nullptr) {
      req.progress->Status(Format("bridge %u %s ... %d.%d s", instance, what,
                                  static_cast<int>(waited.count() / 1000),
                                  static_cast<int>(waited.count() % 1000 / 100)));
    }
    if (req.sleeper != nullptr) {
      sleeper.Sleep(req.pollInterval);
    } else {
      seen = port.WaitForDeviceListChange(seen, std::min(bound - waited, kStatusPace));
    }
  }
}

std::string TextsOf(const ChipConfiguration& r) {
  return ToUtf8(TextUpToFirstZero(ReadStringDescriptors(r).serialNumber));
}

bool RunsCustomAndValid(const ChipConfiguration& r) {
  return (r.FlashEEPROMDetection & kCustomConfigUsed) != 0 &&
         (r.FlashEEPROMDetection & (kCustomConfigInvalid | kCustomChecksumInvalid)) == 0;
}

// After a failed write request: what does the bridge hold now? Read it if it can be reached.
std::string StateAfterFailedWrite(const WriteRequest& req, Sleeper& sleeper, WriteResult& result,
                                  const ChipConfiguration* sent) {
  const std::string backup =
      result.backupPath.empty() ? std::string() : " (backup: " + result.backupPath + ")";
  if (result.instance == 0 || !IsPresent(result.instance)) {
    // It may be restarting with the new record, or it was unplugged.
    if (result.instance != 0 &&
        WaitForPresence(req, sleeper, result.instance, true, req.returnBound, "coming back")) {
      // fall through to the read below
    } else {
      return "the bridge is gone; it holds either its previous configuration" + backup +
             " or the new one: read it once it is back";
    }
  }
  OpenBridge bridge;
  ChipConfiguration now;
  std::string error;
  if (!OpenInstance(result.instance, bridge, error) || !ReadOnce(bridge, now, error)) {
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
      return 1;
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

WriteResult VerifiedWrite(const WriteRequest& req) {
  RealSleeper realSleeper;
  Sleeper& sleeper = req.sleeper != nullptr ? *req.sleeper : realSleeper;
  const bool erase = !req.record.has_value();
  WriteResult result;
  result.bridgeState = "unchanged";

  // 1. Nothing is sent that the window's rules or the firmware would refuse.
  if (!erase) {
    if (const auto problem = ValidateForWrite(*req.record)) {
      result.outcome = WriteOutcome::Refused;
      result.error = (problem->field.empty() ? "" : problem->field + ": ") + problem->message +
                     "; nothing was written";
      return result;
    }
  }

  // 2. What the bridge holds now, by the window's read rule; the bridge stays open for the write.
  OpenBridge bridge;
  ChipConfiguration before;
  std::string error;
  if (!ReadWithRetry(req.selector, req.instance, before, sleeper, error, bridge)) {
    result.outcome = WriteOutcome::DeviceFailure;
    result.error = error + "; nothing was written";
    return result;
  }
  result.before = before;
  result.instance = bridge.instance;
  result.index = bridge.index;

  // 3. The identity guard.
  if (!erase && !req.allowNewIdentity) {
    if (const auto problem = IdentityChangeProblem(before, *req.record)) {
      result.outcome = WriteOutcome::Refused;
      result.error = *problem + "; nothing was written";
      return result;
    }
  }

  // 4. The backup comes before anything is written.
  if (req.backup) {
    const auto path = SaveBackup(before, bridge.instance, error);
    if (!path) {
      result.outcome = WriteOutcome::DeviceFailure;
      result.error = "the backup cannot be saved: " + error + "; nothing was written";
      return result;
    }
    result.backupPath = *path;
  }

  // 5. The write itself.
  ChipConfiguration sent;
  if (!erase) sent = AsWritten(*req.record);
  LogDiagnostic("SendData");
  if (!erase) {
    LogUserFacing("WRITE CONFIGURATION");
    LogHexDump(sent);
  }
  ChipConfiguration request = sent;
  const BridgeStatus s =
      XQ_SetChipConfiguration(bridge.device.m_hDevice, erase ? nullptr : &request);
  bridge.device.Close();
  if (s != status::Ok) {
    LogDiagnostic("\t%s FAILED! XQ_SetChipConfiguration [0x%x]", "kl80x-cli", s);
    result.outcome = WriteOutcome::WriteFailed;
    result.error = std::string(erase ? "the erase" : "the write") + " failed: " + StatusText(s);
    result.bridgeState = StateAfterFailedWrite(req, sleeper, result, erase ? nullptr : &sent);
    if (req.progress != nullptr) req.progress->Done();
    result.error += "; " + result.bridgeState;
    return result;
  }
  LogDiagnostic("\tWriteConfigureSettings SUCCESSFUL!");
  result.bridgeState = "written, not verified";

  // 6. The bridge restarts: it leaves, then comes back under its device-instance number.
  if (result.instance != 0) {
    // A bridge that is seen to go is waited for; one never seen to go may have been quicker than
    // the first look, and the read-back decides.
    const auto written = Clock::now();
    WaitForPresence(req, sleeper, result.instance, false, req.leaveBound, "restarting");
    const bool back =
        WaitForPresence(req, sleeper, result.instance, true, req.returnBound, "restarting");
    result.restartTime =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - written);
    if (req.progress != nullptr) req.progress->Done();
    if (!back) {
      result.outcome = WriteOutcome::NotBack;
      result.error = Format(
          "the bridge (device-instance number %u) did not come back within %d ms "
          "after the %s",
          result.instance, static_cast<int>(req.returnBound.count()), erase ? "erase" : "write");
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
  } else {
    // The system cannot tell instance numbers: give the bridge the leave bound, then find it by
    // its selector.
    sleeper.Sleep(req.leaveBound);
  }

  if (!req.verify) {
    result.outcome = WriteOutcome::Written;
    return result;
  }

  // 7. Read back and compare.
  ChipConfiguration after;
  OpenBridge again;
  Selector selector = req.selector;
  if (!erase && selector.kind == Selector::Kind::Serial) selector.text = TextsOf(sent);
  if (!ReadWithRetry(selector, result.instance, after, sleeper, error, again)) {
    result.outcome = WriteOutcome::ReadBackFailed;
    result.error = "the bridge came back but cannot be read: " + error +
                   "; it was written and is not verified";
    return result;
  }
  again.device.Close();
  result.after = after;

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

}  // namespace kl80x::cli
