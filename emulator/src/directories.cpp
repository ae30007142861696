// SPDX-License-Identifier: MIT
#include "directories.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "flash_store.h"
#include "kl80x/platform/atomic_file.h"
#include "kl80x/platform/private_directory.h"
#include "kl80x/platform/user_folders.h"

namespace kl80x::emulator {
namespace {

// "bridge-0000.rec": the flash files that Server::AddBridge names.
bool IsFlashName(std::string_view name) {
  // Checking the length first (7 + 4 + 4 = 15 characters) keeps the substr calls in range and
  // leaves exactly four characters for the digits.
  constexpr std::string_view kPrefix = "bridge-", kSuffix = ".rec";
  if (name.size() != kPrefix.size() + 4 + kSuffix.size() ||
      name.substr(0, kPrefix.size()) != kPrefix ||
      name.substr(name.size() - kSuffix.size()) != kSuffix)
    return false;
  for (char c : name.substr(kPrefix.size(), 4))
    if (c < '0' || c > '9') return false;
  return true;
}

// Best effort: a folder that cannot be listed or a file that cannot be removed is passed over
// without an error.
void RemoveLeftoverTemporaries(const platform::Directory& folder) {
  // A descriptor of its own for the listing: closedir closes it, the folder's stays open.
  const int listFd = ::openat(folder.Fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return;
  const std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(listFd), ::closedir);
  // A failed fdopendir does not take over the descriptor, so it still has to be closed here.
  if (!d) {
    ::close(listFd);
    return;
  }
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view name = e->d_name;
    // Splits off the last suffix. For bridge-0000.rec the rest is bridge-0000, which is no flash
    // name, so the flash files themselves are kept.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || !IsFlashName(name.substr(0, dot)) ||
        (name.substr(dot) != kFreshFlashSuffix &&
         !platform::IsTemporaryFileOf(name, name.substr(0, dot))))
      continue;
    struct stat st {};
    // Looks at the entry itself, so a symbolic link is not a regular file here and stays.
    if (::fstatat(folder.Fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_uid == ::geteuid())
      ::unlinkat(folder.Fd(), e->d_name, 0);
  }
}

}  // namespace

PreparedDirectory PreparePrivateDirectory(const std::string& path) {
  PreparedDirectory result;
  struct stat st {};
  // Has to be asked before MakePrivateDirectory, since afterwards a new folder looks like an old
  // one.
  const bool missing = !path.empty() && ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
  result.error = platform::MakePrivateDirectory(path);
  result.ok = result.error.empty();
  result.created = missing && result.ok;
  return result;
}

std::string DefaultStateDirectory(std::string& error) {
  const std::string state = platform::StateDirectory(error);
  return state.empty() ? std::string() : state + "/kl80x-emulator";
}

std::string OpenStateDirectory(const std::string& path, platform::Directory& out) {
  // A refused folder returns before the cleanup, so nothing in it is removed.
  if (std::string problem = out.OpenPrivate(path); !problem.empty()) return problem;
  RemoveLeftoverTemporaries(out);
  return {};
}

}  // namespace kl80x::emulator
