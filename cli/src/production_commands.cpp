// SPDX-License-Identifier: MIT
#include "kl80x/cli/cli.h"

namespace kl80x::cli {

// Pairs each production subcommand's name with its registering function; the static array outlives
// the returned span.
std::span<const Subcommand> ProductionSubcommands() {
  static constexpr Subcommand kProduction[] = {
      {"program", RegisterProgram}, {"audit", RegisterAudit}, {"label", RegisterLabel}};
  return kProduction;
}

}  // namespace kl80x::cli
