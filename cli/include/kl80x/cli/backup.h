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

// The newest backup taken from the bridge with this device-instance number or, failing that, this
// serial number; nothing when there is none.
std::optional<std::string> NewestBackup(std::uint32_t instance, std::string_view serial);

}  // namespace kl80x::cli
