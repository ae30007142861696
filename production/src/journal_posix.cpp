// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "journal.h"
#include "journal_format.h"

namespace kl80x::production::detail {
namespace {

Status WriteAll(int fd, const std::string& text, const std::string& path) {
  std::size_t done = 0;
  // write may take just part of the text, so the loop goes on from what was taken; a call
  // interrupted by a signal is repeated.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Failed("cannot write the journal " + path + ": " + std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0)
    return Failed("cannot sync the journal " + path + ": " + std::strerror(errno));
  return {};
}

// Syncing a file does not by itself make its name durable. After a create, rename or unlink the
// folder must be synced too, or a crash could undo the change to the name.
void SyncFolder(const std::string& path) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

Status Journal::Append(const JournalEntry& entry) {
  struct stat st {};
  // Checked before the open, because O_CREAT makes the file and would hide that it is new. Like
  // O_NOFOLLOW below, lstat looks at a symbolic link itself, not at its target.
  const bool existed = ::lstat(path_.c_str(), &st) == 0;
  const int fd =
      ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Failed("cannot open the journal " + path_ + ": " + std::strerror(errno));
  Status s = WriteAll(fd, JournalLine(entry), path_);
  ::close(fd);
  // An existing file already has its name in the folder, so the extra sync is spent on a new file
  // alone.
  if (s && !existed) SyncFolder(path_);
  return s;
}

Result<std::vector<JournalEntry>> Journal::Read() const {
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // No file means nothing is waiting to be stored, which is an empty list and not an error.
    if (errno == ENOENT) return std::vector<JournalEntry>{};
    return Failed("cannot read the journal " + path_ + ": " + std::strerror(errno));
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept because close may overwrite errno before the message is built.
      const int e = errno;
      ::close(fd);
      return Failed("cannot read the journal " + path_ + ": " + std::strerror(e));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ParseJournal(text);
}

Status Journal::Replace(const std::vector<JournalEntry>& entries) {
  if (entries.empty()) {
    // A journal that is already gone counts as removed.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
      return Failed("cannot remove the journal " + path_ + ": " + std::strerror(errno));
    SyncFolder(path_);
    return {};
  }
  // The temporary file lies in the journal's own folder, so the rename stays within one file
  // system and can replace the old file in one step. mkostemp writes the name it chose over the
  // X's and creates the file for its owner alone.
  std::string temp = path_ + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return Failed("cannot rewrite the journal " + path_ + ": " + std::strerror(errno));
  std::string text;
  for (const JournalEntry& e : entries) text += JournalLine(e);
  // The new content is synced before the rename. In the other order a crash could leave the
  // journal's name on a file whose data never reached the disk.
  Status s = WriteAll(fd, text, temp);
  ::close(fd);
  if (s && ::rename(temp.c_str(), path_.c_str()) != 0)
    s = Failed("cannot rewrite the journal " + path_ + ": " + std::strerror(errno));
  // On failure the old journal is still in place, so just the temporary file is removed.
  if (!s)
    ::unlink(temp.c_str());
  else
    SyncFolder(path_);
  return s;
}

}  // namespace kl80x::production::detail
