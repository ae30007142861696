// SPDX-License-Identifier: MIT
// RunCli with a choice of the subcommands it builds, so that a test can show that building only
// the one a command line names changes nothing that the command line can reach.
#pragma once

namespace kl80x::cli {

enum class SubcommandSet {
  Named,  // the one named, or all where help or the command line may reach any
  Every,  // every subcommand, whatever the command line
};

int RunCli(int argc, const char* const* argv, SubcommandSet set);

}  // namespace kl80x::cli
