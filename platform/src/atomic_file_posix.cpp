// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "kl80x/platform/atomic_file.h"
#include "temporary_name.h"
#include "write_all.h"

namespace kl80x::platform {
namespace {

// Puts new content under a name by writing a temporary file and renaming it over the target.
// AtomicReplace splits a path into folder and name, opens the folder, and hands both to
// AtomicReplaceIn, which does the work. Creation, rename and cleanup all go through the folder's
// descriptor, so they act in the same folder even if its path is changed meanwhile. The helpers
// turn errno into text, draw the random suffix and cut the folder from a path.
std::string Errno(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

bool RandomSuffix(std::string& out) {
  detail::SuffixBytes bytes{};
  // A short count is treated like an error, so a suffix is never built from partly filled bytes.
  if (::getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
    return false;
  out = detail::TemporarySuffix(bytes);
  return true;
}

// "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives ".", the current folder.
std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool AtomicReplaceIn(const Directory& folder, const std::string& name, std::string_view content,
                     FileAccess access, std::string& error) {
  if (!folder.IsOpen()) {
    error = "cannot write " + folder.PathOf(name) + ": its folder is not open";
    return false;
  }
  const mode_t mode = access == FileAccess::Private ? 0600 : 0666;
  std::string temp;
  UniqueFd fd;
  // Only a name already taken (EEXIST) leads to another round with a fresh suffix; other errors
  // return at once.
  for (int attempt = 0; attempt < detail::kTemporaryNameAttempts && !fd.valid(); ++attempt) {
    std::string suffix;
    if (!RandomSuffix(suffix)) {
      error = Errno("cannot pick a temporary name beside " + folder.PathOf(name));
      return false;
    }
    temp = name + suffix;
    fd.reset(::openat(folder.Fd(), temp.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.valid() && errno != EEXIST) {
      error = Errno("cannot create a file beside " + folder.PathOf(name));
      return false;
    }
  }
  if (!fd.valid()) {
    error = folder.PathOf(name) + ": no free name for a temporary file beside it";
    return false;
  }
  // The order matters: each step runs only if the one before it succeeded, so the name is moved to
  // the new file only after its content has been flushed. Renaming first could leave an empty or
  // partial file under the name after a crash.
  if (!detail::WriteAll(fd.get(), content) || ::fsync(fd.get()) != 0 || !fd.Close() ||
      ::renameat(folder.Fd(), temp.c_str(), folder.Fd(), name.c_str()) != 0) {
    error = Errno("cannot write " + folder.PathOf(name));
    ::unlinkat(folder.Fd(), temp.c_str(), 0);
    return false;
  }
  // The rename itself reaches the disk only with its folder.
  if (::fsync(folder.Fd()) != 0 && errno != EINVAL) {
    error = Errno("cannot flush the folder of " + folder.PathOf(name));
    return false;
  }
  return true;
}

bool AtomicReplace(const std::string& path, std::string_view content, FileAccess access,
                   std::string& error) {
  const std::size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // A path ending in a slash, such as "/a/", leaves no name to replace.
  if (name.empty()) {
    error = path + ": not a file name";
    return false;
  }
  Directory folder;
  // The folder may be reached through a link (the user's own choice of path); the file itself
  // is replaced, never written through.
  if (std::string problem = folder.Open(FolderOf(path), Directory::Links::Follow);
      !problem.empty()) {
    error = problem;
    return false;
  }
  return AtomicReplaceIn(folder, name, content, access, error);
}

}  // namespace kl80x::platform
