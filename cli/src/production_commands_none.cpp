// SPDX-License-Identifier: MIT
#include "kl80x/cli/cli.h"

namespace kl80x::cli {

// This build has no serial database, so it offers no production programming.
void RegisterProductionCommands(CLI::App&, CliContext&) {}

}  // namespace kl80x::cli
