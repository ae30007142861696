#include "flash_store.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kl80x/log/format.h"
#include "kl80x/port/unique_fd.h"
#include "kl80x/port/wire.h"

namespace kl80x::emulator {
namespace {

using Fd = port::UniqueFd;

std::string ErrnoText() {
  return std::string(std::strerror(errno));
}

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t w = ::write(fd, data + done, size - done);
    if (w > 0) {
      done += static_cast<std::size_t>(w);
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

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
  // Non-blocking: a FIFO planted at the name would otherwise hold the whole emulator.
  Fd fd(::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return content;  // never written: erased, checksum good
    content.checksumValid = false;
    content.problem = Format("cannot read %s: %s", path_,
                             errno == ELOOP ? std::string("it is a symbolic link") : ErrnoText());
    return content;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    content.checksumValid = false;
    content.problem = Format("cannot read %s: not a regular file", path_);
    return content;
  }
  // One byte more than the layout, to tell a long file from a good one.
  std::array<std::uint8_t, kFlashFileSize + 1> buffer{};
  std::size_t got = 0;
  while (got < buffer.size()) {
    const ssize_t r = ::read(fd.get(), buffer.data() + got, buffer.size() - got);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r == 0 || errno != EINTR) {
      break;
    }
  }
  for (std::size_t i = 0; i < kChipConfigurationSize && i < got; ++i) content.record[i] = buffer[i];
  content.checksumValid =
      got == kFlashFileSize &&
      port::wire::GetU32(&buffer[kChipConfigurationSize]) ==
          Crc32(std::span<const std::uint8_t>(buffer.data(), kChipConfigurationSize));
  return content;
}

bool FlashStore::Store(const ChipConfigurationBytes& record, std::string* problem) const {
  std::string ignored;
  std::string& why = problem ? *problem : ignored;
  std::array<std::uint8_t, kFlashFileSize> buffer{};
  for (std::size_t i = 0; i < record.size(); ++i) buffer[i] = record[i];
  port::wire::PutU32(&buffer[kChipConfigurationSize], Crc32(record));

  // mkostemp creates the file with O_CREAT | O_EXCL under a name nobody could have planted a
  // link at, so the record never lands anywhere but in a new file of ours.
  std::string temp = path_ + ".XXXXXX";
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) {
    why = Format("cannot create a file beside %s: %s", path_, ErrnoText());
    return false;
  }
  const bool written =
      WriteAll(fd.get(), buffer.data(), buffer.size()) && ::fsync(fd.get()) == 0 && fd.Close();
  if (!written || ::rename(temp.c_str(), path_.c_str()) != 0) {
    why = Format("cannot write %s: %s", path_, ErrnoText());
    ::unlink(temp.c_str());
    return false;
  }
  // The rename itself reaches the disk only with its folder.
  Fd folder(::open(FolderOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() >= 0) ::fsync(folder.get());
  return true;
}

}  // namespace kl80x::emulator
