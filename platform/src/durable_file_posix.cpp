// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kl80x/platform/durable_file.h"
#include "kl80x/platform/unique_fd.h"
#include "write_all.h"

namespace kl80x::platform {
namespace {

// Appends, creates, reads and removes small files, flushing changes to the disk. Writers flush the
// file's content first and then, where a name was added, the folder that holds it, because a
// synced file can still lose its name in a crash. Files are opened without following a link at the
// last part of the path. Appending and reading also check the opened descriptor, so what is
// checked is what is used.
std::string Why(const std::string& what, int e) {
  return what + ": " + std::strerror(e);
}

// Flushes the folder that holds `path`, so that a name made or removed in it reaches the disk.
// False, with errno saying why, when it cannot (a filesystem that cannot sync folders is no error).
bool SyncFolderOf(const std::string& path) {
  // For "/a/b" the folder is "/a", for "/a" it is "/", and for "a" it is ".".
  const std::size_t slash = path.find_last_of('/');
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.valid() && (::fsync(fd.get()) == 0 || errno == EINVAL);
}

}  // namespace

bool AppendDurably(const std::string& path, std::string_view text, std::string& error) {
  struct stat st {};
  // Asked before the open, because O_CREAT makes a new file look the same as an old one
  // afterwards.
  const bool existed = ::lstat(path.c_str(), &st) == 0;
  // O_NONBLOCK keeps the open from waiting on a FIFO; the fstat below then turns away anything
  // that is not a regular file.
  UniqueFd fd(::open(path.c_str(),
                     O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd.valid()) return error = Why("cannot open " + path, errno), false;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return error = "cannot use " + path + ": not a regular file", false;
  if (!detail::WriteAll(fd.get(), text)) return error = Why("cannot write " + path, errno), false;
  if (::fsync(fd.get()) != 0) return error = Why("cannot sync " + path, errno), false;
  if (!existed) SyncFolderOf(path);
  return true;
}

CreateResult CreateDurably(const std::string& path, std::string_view content, FileAccess access,
                           std::string& error) {
  // O_EXCL makes the test for an existing name and the creation one step, so two callers cannot
  // both create the file.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     access == FileAccess::Private ? 0600 : 0666));
  if (!fd.valid()) {
    // Kept because building the message may change errno before it is compared.
    const int e = errno;
    error = Why(path, e);
    return e == EEXIST ? CreateResult::Exists : CreateResult::Failed;
  }
  // The content, then the file's name in its folder: a crash after the return loses neither.
  if (!detail::WriteAll(fd.get(), content) || ::fsync(fd.get()) != 0 || !fd.Close())
    error = Why(path, errno);
  else if (!SyncFolderOf(path))
    error = Why("cannot flush the folder of " + path, errno);
  else
    return CreateResult::Created;
  ::unlink(path.c_str());
  return CreateResult::Failed;
}

bool ReadWholeFile(const std::string& path, std::string& text, bool& missing, std::string& error) {
  text.clear();
  missing = false;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) {
    if (errno == ENOENT) return missing = true, true;
    return error = Why("cannot read " + path, errno), false;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return error = "cannot read " + path + ": not a regular file", false;
  char buffer[4096];
  // Reads to the end of the file instead of relying on a size: 5000 bytes may arrive as 4096, then
  // 904, then 0, which ends the loop.
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return error = Why("cannot read " + path, errno), false;
    if (n == 0) return true;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

bool RemoveDurably(const std::string& path, std::string& error) {
  // A name already gone counts as removed, and the folder is flushed in that case too.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return error = Why("cannot remove " + path, errno), false;
  SyncFolderOf(path);
  return true;
}

}  // namespace kl80x::platform
