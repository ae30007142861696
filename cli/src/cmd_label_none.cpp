// SPDX-License-Identifier: MIT
// The Windows build has no QR encoder (Debian ships no MinGW build of libqrencode), so label says
// where to make labels instead of failing later.
#include "kl80x/cli/cli.h"
#include "kl80x/cli/exit_codes.h"
#include "kl80x/cli/json_result.h"

namespace kl80x::cli {

void RegisterLabel(CLI::App& app, CliContext& context) {
  CLI::App* label =
      app.add_subcommand("label", "Not in the Windows build: make labels with kl80x-cli on Linux");
  label->allow_extras();
  label->callback([&context] {
    context.exitCode = Fail(false, kExitUsage,
                            "label: not part of the Windows build (it has no QR encoder); run "
                            "kl80x-cli label on a Linux machine with the same --db");
  });
}

}  // namespace kl80x::cli
