// SPDX-License-Identifier: MIT
// The private-folder rule on a status already taken (by lstat on a path, or fstat on an open
// folder), shared by the path and the descriptor checks.
#pragma once

#include <sys/stat.h>

#include <string>

namespace kl80x::platform {

std::string PrivateStatProblem(const std::string& path, const struct stat& st);

}  // namespace kl80x::platform
