// SPDX-License-Identifier: MIT
// Shell completion made from the command line's option table.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace kl80x::cli {

// A bash completion script for every subcommand and option that `app` has (hidden ones left
// out), as cli/completion/kl80x-cli.bash holds it.
std::string BashCompletion(CLI::App& app);

}  // namespace kl80x::cli
