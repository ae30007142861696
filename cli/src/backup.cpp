// SPDX-License-Identifier: MIT
#include "kl80x/cli/backup.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "kl80x/cli/config_json.h"
#include "kl80x/log/format.h"
#include "kl80x/platform/durable_file.h"
#include "kl80x/platform/private_directory.h"
#include "kl80x/platform/user_folders.h"
#include "platform.h"

namespace kl80x::cli {
namespace {

// The serial number text up to its first zero, as UTF-8; it may still hold characters unfit for a
// file name, so SaveBackup passes it through SafeSerialPart.
std::string SerialOf(const ChipConfiguration& record) {
  return ToUtf8(TextUpToFirstZero(ReadStringDescriptors(record).serialNumber));
}

// A backup's file name taken apart by ParseName; `serial` is the SafeSerialPart form, not the text
// the chip holds.
struct BackupName {
  std::string serial;
  std::string stamp;
  std::uint32_t instance = 0;
  int suffix = 1;  // "-2" and on for a second backup of the same millisecond
};

// "<serial>_<stamp>_i<instance>[-n].json"
std::optional<BackupName> ParseName(const std::string& name) {
  // The size test comes first because size() - 5 would wrap around on a shorter name.
  if (name.size() < 5 || name.substr(name.size() - 5) != ".json") return std::nullopt;
  const std::string stem = name.substr(0, name.size() - 5);
  // The first "_" ends the serial, since SafeSerialPart leaves no underscore in it; the last "_i"
  // starts the instance number. In "A1_i7" both are at position 2, so there is no stamp and the
  // name is refused.
  const std::size_t first = stem.find('_');
  const std::size_t last = stem.rfind("_i");
  if (first == std::string::npos || last == std::string::npos || last <= first) return std::nullopt;
  BackupName b;
  b.serial = stem.substr(0, first);
  b.stamp = stem.substr(first + 1, last - first - 1);
  std::string digits = stem.substr(last + 2);
  // With "7-2" after "_i", the suffix becomes 2 and the instance 7; without a dash the suffix
  // stays 1.
  if (const std::size_t dash = digits.find('-'); dash != std::string::npos) {
    const std::string n = digits.substr(dash + 1);
    // Three digits cover the highest suffix SaveBackup gives, 999, and keep std::stoi from
    // throwing.
    if (n.empty() || n.size() > 3 ||
        !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    b.suffix = std::stoi(n);
    digits = digits.substr(0, dash);
  }
  // At most ten digits, all decimal, so std::stoull cannot throw.
  if (digits.empty() || digits.size() > 10 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  b.instance = static_cast<std::uint32_t>(std::stoull(digits));
  return b;
}

}  // namespace

// Empty when there is no state folder; callers must test for that before building a path.
std::string BackupDirectory() {
  std::string error;
  const std::string state = kl80x::platform::StateDirectory(error);
  return state.empty() ? "" : state + "/kl80x/backups";
}

// Works byte by byte on the first 32 bytes, so "AB_1/é" gives "AB-1---" (two dashes for the two
// UTF-8 bytes of "é"). Different serial numbers can therefore give the same part.
std::string SafeSerialPart(std::string_view serial) {
  std::string s;
  for (char c : serial.substr(0, 32)) {
    const bool safe = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    s.push_back(safe ? c : '-');
  }
  // Also true for an empty serial, which becomes "unknown" too.
  if (std::all_of(s.begin(), s.end(), [](char c) { return c == '-'; })) return "unknown";
  return s;
}

std::optional<std::string> SaveBackup(const ChipConfiguration& record, std::uint32_t instance,
                                      std::string& error) {
  const std::string dir = BackupDirectory();
  if (dir.empty()) {
    error = "no folder for backups: neither XDG_STATE_HOME nor a home folder is known";
    return std::nullopt;
  }
  if (const std::string problem = kl80x::platform::MakePrivateDirectory(dir); !problem.empty()) {
    error = "the backup folder " + dir + " cannot be used: " + problem;
    return std::nullopt;
  }
  // The stamp is taken once, so each name tried below differs only in its suffix.
  const std::string base = dir + "/" + SafeSerialPart(SerialOf(record)) + "_" +
                           platform::UtcStamp() + Format("_i%u", instance);
  const std::string content = EncodeJson(record);
  // The first name has no suffix, the next ones end in "-2" to "-999"; a result that is neither
  // Created nor Failed moves on to the next name.
  for (int n = 1; n < 1000; ++n) {
    const std::string path = n == 1 ? base + ".json" : Format("%s-%d.json", base, n);
    // Exclusive: an earlier backup is never overwritten. Durable: it is on the disk, name and
    // all, before the write it guards is sent.
    const auto r =
        kl80x::platform::CreateDurably(path, content, kl80x::platform::FileAccess::Private, error);
    if (r == kl80x::platform::CreateResult::Created) return path;
    if (r == kl80x::platform::CreateResult::Failed) return std::nullopt;
  }
  error = "no free backup name for " + base;
  return std::nullopt;
}

// An empty text means that no problem was found.
std::string BackupFolderProblem() {
  const std::string dir = BackupDirectory();
  if (dir.empty())
    return "no folder for backups: neither XDG_STATE_HOME nor a home folder is known";
  if (const std::string problem = kl80x::platform::PrivateDirectoryProblem(dir); !problem.empty())
    return "the backup folder " + dir + " cannot be used: " + problem;
  return "";
}

// Prefers the newest backup with this instance number, even if one with the same serial is newer;
// the serial is only a fallback, and only when `serialUnique`. The choice carries a text saying
// why it was made.
std::optional<BackupChoice> ChooseBackup(std::uint32_t instance, std::string_view serial,
                                         bool serialUnique, std::string& error) {
  if (error = BackupFolderProblem(); !error.empty()) return std::nullopt;
  const std::string dir = BackupDirectory();
  const std::string safeSerial = SafeSerialPart(serial);
  // Keeps the path with the greatest key; an empty path means nothing was offered.
  struct Best {
    std::string path, key;
    void Offer(const std::string& p, const std::string& k) {
      if (path.empty() || k > key) {
        path = p;
        key = k;
      }
    }
  } ofInstance, ofSerial;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    // A link could lead anywhere: only the folder's own regular files are backups.
    if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
    const std::string name = entry.path().filename().string();
    const auto parsed = ParseName(name);
    if (!parsed) continue;
    // Stamps sort as text; the suffix orders two backups of the same millisecond.
    const std::string key = parsed->stamp + Format("/%04d", parsed->suffix);
    // Instance 0 means the number is unknown, so it must not match files saved with "_i0"; those
    // can still match by serial.
    if (instance != 0 && parsed->instance == instance) ofInstance.Offer(dir + "/" + name, key);
    // Both sides are in SafeSerialPart form, as the file name holds no other.
    if (parsed->serial == safeSerial) ofSerial.Offer(dir + "/" + name, key);
  }
  if (!ofInstance.path.empty()) {
    return BackupChoice{ofInstance.path,
                        Format("the newest backup of device-instance number %u", instance)};
  }
  const std::string none = Format("no backup of device-instance number %u in %s", instance, dir);
  if (ofSerial.path.empty()) {
    error = none + "; name the file to restore";
    return std::nullopt;
  }
  if (!serialUnique) {
    error = none + ", and serial number \"" + std::string(serial) +
            "\" is not this bridge's alone (another attached bridge carries it, or one cannot be "
            "asked); name the file to restore";
    return std::nullopt;
  }
  return BackupChoice{ofSerial.path, none + "; the newest backup of serial number \"" +
                                         std::string(serial) +
                                         "\", which no other attached bridge carries"};
}

}  // namespace kl80x::cli
