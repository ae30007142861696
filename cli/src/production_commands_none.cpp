// SPDX-License-Identifier: MIT
#include "kl80x/cli/cli.h"

namespace kl80x::cli {

// This build has no serial database, so it offers no production programming.
std::span<const Subcommand> ProductionSubcommands() {
  return {};
}

}  // namespace kl80x::cli
