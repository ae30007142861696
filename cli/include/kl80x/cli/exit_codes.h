// SPDX-License-Identifier: MIT
// The exit codes of kl80x-cli, which scripts rely on.
#pragma once

namespace kl80x::cli {

enum ExitCode : int {
  kExitSuccess = 0,
  kExitDeviceFailure = 1,         // no bridge, a transfer failed, the bridge did not come back
  kExitUsage = 2,                 // bad options or arguments
  kExitVerificationMismatch = 3,  // the bridge does not run what was written
  kExitInvalidConfiguration = 4,  // a configuration file or override is refused
  kExitInterrupted = 130,         // SIGINT or SIGTERM during a write; the state was said
};

// diff answers as diff(1) and cmp(1) do: 0 the two sides are equal, 1 they differ, above 1
// trouble. Its 1 is therefore not a failure, and what would be 1 elsewhere (a bridge that cannot
// be read, an output that cannot be written) is kExitDiffTrouble; usage stays 2 and a refused
// file 4.
inline constexpr int kExitDiffers = 1;
inline constexpr int kExitDiffTrouble = 5;

}  // namespace kl80x::cli
