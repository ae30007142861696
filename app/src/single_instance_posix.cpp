// SPDX-License-Identifier: MIT
#include "kl80x/app/single_instance.h"

#include <utility>
#include <vector>

#include "kl80x/log/format.h"
#include "kl80x/platform/private_directory.h"
#include "kl80x/platform/user_folders.h"

namespace kl80x {

SingleInstanceGuard::~SingleInstanceGuard() = default;

SingleInstanceGuard::Result SingleInstanceGuard::Acquire(std::string_view name) {
  if (lock_.Held()) return Result::Acquired;
  problem_.clear();
  if (name.empty() || name.find('/') != std::string_view::npos) {
    problem_ = "the guard's name is not a file name";
    return Result::Failed;
  }
  const std::string dir = InstanceGuardDirectory(&problem_);
  if (dir.empty()) return Result::Failed;
  switch (lock_.Acquire(Format("%s/%s.lock", dir, name), problem_)) {
    case platform::LockFile::Result::Acquired:
      problem_.clear();
      return Result::Acquired;
    case platform::LockFile::Result::HeldElsewhere:
      problem_.clear();
      return Result::HeldElsewhere;
    case platform::LockFile::Result::Failed:
      break;
  }
  return Result::Failed;
}

std::string InstanceGuardDirectory(std::string* problem) {
  // Never a guessable name in a shared folder: another user who made it first could keep every
  // start from running. A runtime folder that is not private (a 0755 folder, /tmp, another
  // user's after su) is passed over for the one inside the user's home.
  std::string runtimeError, homeError;
  std::vector<std::string> places{platform::RuntimeDirectory(runtimeError)};
  if (std::string home = platform::HomeRuntimeDirectory(homeError); home != places.front())
    places.push_back(std::move(home));
  std::string problems;
  for (const std::string& dir : places) {
    const std::string why = dir.empty() ? (homeError.empty() ? runtimeError : homeError)
                                        : platform::MakePrivateDirectory(dir);
    if (why.empty()) return dir;
    problems += problems.empty() ? why : "; " + why;
  }
  if (problem != nullptr) *problem = "no private folder for the single-instance guard: " + problems;
  return {};
}

}  // namespace kl80x
