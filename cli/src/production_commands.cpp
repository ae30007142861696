// SPDX-License-Identifier: MIT
#include "kl80x/cli/cli.h"

namespace kl80x::cli {

void RegisterProductionCommands(CLI::App& app, CliContext& context) {
  RegisterProgram(app, context);
  RegisterAudit(app, context);
  RegisterLabel(app, context);
}

}  // namespace kl80x::cli
