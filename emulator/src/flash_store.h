// SPDX-License-Identifier: MIT
// A bridge's flash: the stored configuration record and its checksum, kept in one file of the
// state directory so that it survives emulator restarts.
//
// File layout (156 bytes): the 152-byte record as the chip received it, then the CRC-32 (the
// IEEE polynomial, as zlib computes it) of those 152 bytes, little-endian. A missing file is a
// factory-fresh flash: the erased record (all zero) with a good checksum. A file of any other
// size, or whose checksum does not match, is read as a record with a bad checksum, and so is
// anything that is not a regular file of ours (a symbolic link, a FIFO, a device): the flash
// never reads through a link and never waits for a file.
//
// A write and its flush are two steps, so that the chip can answer between them and the flush
// runs during the restart that follows (the server keeps the bridge away until it is done, as a
// chip is back only once its flash is programmed). Write puts the whole file in place before it
// returns: a kill of the emulator after it leaves the new record, before it the old one. Where
// the name holds our own regular file of the layout's size, linked nowhere else, the write
// overwrites it in place; the 156 bytes lie in the file's first 512-byte sector, which a disk
// writes whole (the rule PostgreSQL keeps its control file under), and a write of one page is
// never cut by a kill. Anything else at the name (nothing yet, a link, a FIFO, a file of another
// size or with other links) is replaced: a fresh file is written beside it (created exclusively,
// never through a link) and renamed over it. The flush then puts the file's data, and for a
// replacement the folder, on the disk. A power loss before the flush is done may leave a record
// whose checksum fails, as a chip shows when its power fails while it programs. The folder is
// reached through its open descriptor, never again by its path.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kl80x/config/chip_configuration.h"
#include "kl80x/platform/directory.h"
#include "kl80x/platform/unique_fd.h"

namespace kl80x::emulator {

inline constexpr std::size_t kFlashFileSize = kChipConfigurationSize + 4;
// The fresh file a replacement writes beside the flash file, under the flash file's name plus
// this; one left by a killed emulator is removed at start and by the next replacement.
inline constexpr std::string_view kFreshFlashSuffix = ".new";

std::uint32_t Crc32(std::span<const std::uint8_t> bytes);

struct FlashContent {
  ChipConfigurationBytes record{};  // what the file holds (zero-padded when it is short)
  bool checksumValid = true;
  std::string problem;  // why the file could not be read; empty when it was, or was missing
};

// What a write leaves to do before its record is on the disk. Owns the written file's
// descriptor; may run on another thread than the write (it touches nothing else).
class FlashFlush {
 public:
  FlashFlush() = default;
  FlashFlush(platform::UniqueFd file, std::shared_ptr<const platform::Directory> folder,
             std::string path);
  // Flushes the file's data and, after a replacement, the folder. False and `why` when the disk
  // refused either.
  bool Run(std::string& why);
  const std::string& Path() const { return path_; }

 private:
  platform::UniqueFd file_;
  std::shared_ptr<const platform::Directory> folder_;  // null after an overwrite in place
  std::string path_;                                   // for messages
};

class FlashStore {
 public:
  // The file `name` in the open `folder`.
  FlashStore(std::shared_ptr<const platform::Directory> folder, std::string name);
  // The file at `path`; its folder is opened here, once.
  explicit FlashStore(const std::string& path);

  const std::string& Path() const { return path_; }
  FlashContent Load() const;
  // Writes `record` with its checksum; the flush is left to the caller. Nothing (and `problem`)
  // when the file cannot be written; the old record then stays, unless the disk failed in the
  // middle of an overwrite (the checksum then tells).
  std::optional<FlashFlush> Write(const ChipConfigurationBytes& record,
                                  std::string* problem = nullptr) const;
  // Write and flush in one step: on the disk when it returns true.
  bool Store(const ChipConfigurationBytes& record, std::string* problem = nullptr) const;

 private:
  std::shared_ptr<const platform::Directory> folder_;
  std::string name_;
  std::string path_;  // for messages
};

}  // namespace kl80x::emulator
