// SPDX-License-Identifier: MIT
#include "kl80x/cli/cli.h"

// Hands the arguments to RunCli unchanged; its result becomes the exit status.
int main(int argc, char** argv) {
  return kl80x::cli::RunCli(argc, argv);
}
