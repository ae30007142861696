#include "flash_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include "kl80x/port/wire.h"

namespace kl80x::emulator {

std::uint32_t Crc32(std::span<const std::uint8_t> bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::uint8_t b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

FlashContent FlashStore::Load() const {
  FlashContent content;
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return content;  // never written: erased, checksum good
  // One byte more than the layout, to tell a long file from a good one.
  std::array<std::uint8_t, kFlashFileSize + 1> buffer{};
  std::size_t got = 0;
  while (got < buffer.size()) {
    const ssize_t r = ::read(fd, buffer.data() + got, buffer.size() - got);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fd);
  for (std::size_t i = 0; i < kChipConfigurationSize && i < got; ++i) content.record[i] = buffer[i];
  content.checksumValid =
      got == kFlashFileSize &&
      port::wire::GetU32(&buffer[kChipConfigurationSize]) ==
          Crc32(std::span<const std::uint8_t>(buffer.data(), kChipConfigurationSize));
  return content;
}

bool FlashStore::Store(const ChipConfigurationBytes& record) const {
  std::array<std::uint8_t, kFlashFileSize> buffer{};
  for (std::size_t i = 0; i < record.size(); ++i) buffer[i] = record[i];
  port::wire::PutU32(&buffer[kChipConfigurationSize], Crc32(record));
  const std::string temp = path_ + ".new";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t w = ::write(fd, buffer.data() + done, buffer.size() - done);
    if (w > 0) {
      done += static_cast<std::size_t>(w);
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  const bool ok = ::close(fd) == 0 && done == buffer.size();
  if (!ok || std::rename(temp.c_str(), path_.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace kl80x::emulator
