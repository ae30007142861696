// SPDX-License-Identifier: MIT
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
#include "kl80x/platform/unique_fd.h"
#include "kl80x/port/wire.h"

namespace kl80x::emulator {
namespace {

using Fd = platform::UniqueFd;

std::string ErrnoText() {
  return std::string(std::strerror(errno));
}

std::string NameOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::shared_ptr<const platform::Directory> OpenFolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  auto folder = std::make_shared<platform::Directory>();
  folder->Open(slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash));
  return folder;  // a folder that did not open fails each load and store, saying so
}

bool WriteAll(int fd, const std::array<std::uint8_t, kFlashFileSize>& content) {
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n =
        ::pwrite(fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Opens the file at `name` for an overwrite in place where it is our own regular file of the
// layout's size, linked nowhere else: one write of the sector the record lies in, where a
// replacement costs a new file and a rename. Anything else at the name gives no descriptor.
Fd OpenOwnFile(int folder, const std::string& name) {
  // Non-blocking: a FIFO with no reader refuses at once instead of holding the emulator.
  Fd fd(::openat(folder, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return fd;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size != static_cast<off_t>(kFlashFileSize) || st.st_nlink != 1 ||
      st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return Fd();
  return fd;
}

// Writes a fresh file beside `name` and renames it over whatever is there (never through a
// link: the rename replaces the entry itself). The state folder is ours alone, so the fresh
// file's name is fixed; one left by a killed emulator is removed first.
Fd ReplaceFile(int folder, const std::string& name,
               const std::array<std::uint8_t, kFlashFileSize>& content, std::string& why) {
  const std::string fresh = name + std::string(kFreshFlashSuffix);
  Fd fd;
  for (int attempt = 0; attempt < 2 && !fd.valid(); ++attempt) {
    fd.reset(::openat(folder, fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0600));
    if (!fd.valid() && errno == EEXIST && attempt == 0) ::unlinkat(folder, fresh.c_str(), 0);
  }
  if (!fd.valid()) {
    why = Format("cannot create %s: %s", fresh, ErrnoText());
    return fd;
  }
  if (!WriteAll(fd.get(), content)) {
    why = Format("cannot write %s: %s", fresh, ErrnoText());
  } else if (::renameat(folder, fresh.c_str(), folder, name.c_str()) != 0) {
    why = Format("cannot rename %s to %s: %s", fresh, name, ErrnoText());
  } else {
    return fd;
  }
  ::unlinkat(folder, fresh.c_str(), 0);
  return Fd();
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

FlashStore::FlashStore(std::shared_ptr<const platform::Directory> folder, std::string name)
    : folder_(std::move(folder)), name_(std::move(name)), path_(folder_->PathOf(name_)) {}

FlashStore::FlashStore(const std::string& path)
    : folder_(OpenFolderOf(path)), name_(NameOf(path)), path_(path) {}

FlashContent FlashStore::Load() const {
  FlashContent content;
  // Non-blocking: a FIFO planted at the name would otherwise hold the whole emulator.
  Fd fd(::openat(folder_->Fd(), name_.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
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

FlashFlush::FlashFlush(platform::UniqueFd file, std::shared_ptr<const platform::Directory> folder,
                       std::string path)
    : file_(std::move(file)), folder_(std::move(folder)), path_(std::move(path)) {}

bool FlashFlush::Run(std::string& why) {
  if (!file_.valid()) {
    why = Format("cannot flush %s: nothing was written", path_);
    return false;
  }
  if (::fdatasync(file_.get()) != 0) {
    why = Format("cannot flush %s: %s", path_, ErrnoText());
    return false;
  }
  if (folder_ && ::fsync(folder_->Fd()) != 0) {
    why = Format("cannot flush the folder of %s: %s", path_, ErrnoText());
    return false;
  }
  return true;
}

std::optional<FlashFlush> FlashStore::Write(const ChipConfigurationBytes& record,
                                            std::string* problem) const {
  std::string ignored;
  std::string& why = problem ? *problem : ignored;
  if (!folder_->IsOpen()) {
    why = Format("cannot write %s: its folder is not open", path_);
    return std::nullopt;
  }
  std::array<std::uint8_t, kFlashFileSize> buffer{};
  for (std::size_t i = 0; i < record.size(); ++i) buffer[i] = record[i];
  port::wire::PutU32(&buffer[kChipConfigurationSize], Crc32(record));

  if (Fd own = OpenOwnFile(folder_->Fd(), name_); own.valid()) {
    if (WriteAll(own.get(), buffer)) return FlashFlush(std::move(own), nullptr, path_);
    // An overwrite that failed: a fresh file replaces it.
  }
  Fd fresh = ReplaceFile(folder_->Fd(), name_, buffer, why);
  if (!fresh.valid()) return std::nullopt;
  return FlashFlush(std::move(fresh), folder_, path_);
}

bool FlashStore::Store(const ChipConfigurationBytes& record, std::string* problem) const {
  std::string ignored;
  std::string& why = problem ? *problem : ignored;
  std::optional<FlashFlush> flush = Write(record, &why);
  return flush && flush->Run(why);
}

}  // namespace kl80x::emulator
