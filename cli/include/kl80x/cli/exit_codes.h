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

}  // namespace kl80x::cli
