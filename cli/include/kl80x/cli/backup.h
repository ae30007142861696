// SPDX-License-Identifier: MIT
// Backups of what a write or erase replaced: configuration files under
// $XDG_STATE_HOME/kl80x/backups/ (else ~/.local/state/kl80x/backups/), a folder only this user can
// enter, each file readable by this user only and never overwritten.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kl80x/config/chip_configuration.h"

namespace kl80x::cli {

// The backup folder; empty when no home is known.
std::string BackupDirectory();

// A serial number as a file-name part: letters and digits kept, anything else '_', at most 32
// characters, "unknown" when nothing is left.
std::string SafeSerialPart(std::string_view serial);

// Saves `record` as a new backup named "<serial>_<UTC time>_i<instance>.json"; the path on
// success, else nothing and `error`.
std::optional<std::string> SaveBackup(const ChipConfiguration& record, std::uint32_t instance,
                                      std::string& error);

// The problem of the backup folder as saving would see it (not a private folder of this user, a
// link ...); empty when it can be used.
std::string BackupFolderProblem();

// The backup that `restore` takes for a bridge when none is named: the newest of this
// device-instance number; only when there is none, the newest of this serial number, and only
// when `serialUnique` (no other attached bridge carries it). `reason` says which and why. Nothing
// and `error` when there is no such backup or the folder is refused. Only regular files count.
struct BackupChoice {
  std::string path;
  std::string reason;
};
std::optional<BackupChoice> ChooseBackup(std::uint32_t instance, std::string_view serial,
                                         bool serialUnique, std::string& error);

}  // namespace kl80x::cli
