#include "kl80x/app/single_instance.h"

#include "kl80x/log/format.h"
#include "kl80x/platform/private_directory.h"
#include "kl80x/platform/user_folders.h"

namespace kl80x {

SingleInstanceGuard::~SingleInstanceGuard() = default;

SingleInstanceGuard::Result SingleInstanceGuard::Acquire(std::string_view name) {
  if (lock_.Held()) return Result::Acquired;
  if (name.empty() || name.find('/') != std::string_view::npos) return Result::Failed;
  const std::string dir = InstanceGuardDirectory();
  if (dir.empty()) return Result::Failed;
  std::string error;
  switch (lock_.Acquire(Format("%s/%s.lock", dir, name), error)) {
    case platform::LockFile::Result::Acquired:
      return Result::Acquired;
    case platform::LockFile::Result::HeldElsewhere:
      return Result::HeldElsewhere;
    case platform::LockFile::Result::Failed:
      break;
  }
  return Result::Failed;
}

std::string InstanceGuardDirectory() {
  // Never a guessable name in a shared folder: another user who made it first could keep every
  // start from running. The runtime folder is the user's own, or inside the user's home.
  std::string error;
  const std::string dir = platform::RuntimeDirectory(error);
  if (dir.empty() || !platform::MakePrivateDirectory(dir).empty()) return {};
  return dir;
}

}  // namespace kl80x
