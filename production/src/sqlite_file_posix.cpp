// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "kl80x/platform/private_directory.h"
#include "sqlite_file.h"

namespace kl80x::production::detail {
namespace {

// Keeps the nine permission bits plus setuid, setgid and sticky, dropping the file type: a regular
// file's 0100644 prints as 0644.
std::string OctalMode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

// The folder is made 0700 if missing; the files must be 0600.
Status CheckDefaultLocation(const std::string& path, bool readOnly) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  // Only a writing open may create the folder; a read-only one just inspects it.
  if (!readOnly) {
    if (std::string problem = platform::MakePrivateDirectory(folder); !problem.empty())
      return Failed("the default database folder is not private: " + problem);
  } else if (std::string problem = platform::PrivateDirectoryProblem(folder); !problem.empty()) {
    return Failed("the default database folder is not private: " + problem);
  }
  // The empty suffix checks the database file itself.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string file = path + suffix;
    struct stat st {};
    // lstat does not follow a symbolic link, so a link fails the regular-file test below even if
    // its target would pass.
    if (::lstat(file.c_str(), &st) != 0) {
      // An absent file is fine, but the remaining names are still checked.
      if (errno == ENOENT) continue;
      return Failed("cannot inspect " + file + ": " + std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) return Failed(file + " is not a regular file; it is not used");
    if (st.st_uid != ::geteuid())
      return Failed(file + " belongs to another user (uid " + std::to_string(st.st_uid) +
                    "); it is not used");
    // Mode 0640 leaves 040 under this mask and is refused; 0600 leaves 0.
    if ((st.st_mode & 077) != 0)
      return Failed(file + " is open to group or others (mode " + OctalMode(st.st_mode) +
                    "); it must be 0600 and is not used");
  }
  return {};
}

// Follows links, so a link and its target compare equal. On failure errno is left set, and the
// store's Open reports it.
std::optional<FileId> IdentityOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// A failed stat of any kind counts as missing, including a dangling link; `why` is written only
// then.
bool DatabaseFileExists(const std::string& path, std::string& why) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  why = std::strerror(errno);
  return false;
}

// O_EXCL makes the check and the creation one step. If another process creates the file first,
// EEXIST counts as success and that file's contents and mode stay untouched.
Status CreateDatabaseFile(const std::string& path) {
  // Made here 0600, so that SQLite's -wal and -shm, which take the file's mode, are too.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
  } else if (errno != EEXIST) {
    return Failed("cannot create the database " + path + ": " + std::strerror(errno));
  }
  return {};
}

}  // namespace kl80x::production::detail
