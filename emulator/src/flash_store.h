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
// A store writes a fresh file beside the old one (created exclusively, never through a link),
// flushes it to the disk and renames it over the old one, then flushes the folder: a crash at
// any moment leaves the old record or the new one, never a mix (platform::AtomicReplaceIn). The
// folder is reached through its open descriptor, never again by its path.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "kl80x/config/chip_configuration.h"
#include "kl80x/platform/directory.h"

namespace kl80x::emulator {

inline constexpr std::size_t kFlashFileSize = kChipConfigurationSize + 4;

std::uint32_t Crc32(std::span<const std::uint8_t> bytes);

struct FlashContent {
  ChipConfigurationBytes record{};  // what the file holds (zero-padded when it is short)
  bool checksumValid = true;
  std::string problem;  // why the file could not be read; empty when it was, or was missing
};

class FlashStore {
 public:
  // The file `name` in the open `folder`.
  FlashStore(std::shared_ptr<const platform::Directory> folder, std::string name);
  // The file at `path`; its folder is opened here, once.
  explicit FlashStore(const std::string& path);

  const std::string& Path() const { return path_; }
  FlashContent Load() const;
  // Stores `record` with its checksum, replacing the file in one step. False (and `problem`)
  // when the file cannot be written; the old record then stays.
  bool Store(const ChipConfigurationBytes& record, std::string* problem = nullptr) const;

 private:
  std::shared_ptr<const platform::Directory> folder_;
  std::string name_;
  std::string path_;  // for messages
};

}  // namespace kl80x::emulator
