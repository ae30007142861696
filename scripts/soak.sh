#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds kl80x-soak (in build/, or $KL80X_BUILD_DIR) and runs the fault soak against a private
# emulator process.
#   scripts/soak.sh                      the short round CI runs: 300 cycles, 20 ms restarts,
#                                        a fault every 0 to 500 ms, every kind of fault at
#                                        least once
#   scripts/soak.sh --cycles 5000        a long one (any kl80x-soak option passes through)
# Exits non-zero on any anomaly; the output names the seed that reproduces it.
set -euo pipefail
cd "$(dirname "$0")/.."

build="${KL80X_BUILD_DIR:-build}"
if [ ! -f "$build/build.ninja" ]; then
  # A fresh tree: the whole set-up, as the tests get it.
  KL80X_BUILD_TARGET=kl80x-soak bash scripts/setup.sh -DKL80X_WERROR=ON
fi
cmake --build "$build" --parallel "${KL80X_JOBS:-$(nproc)}" --target kl80x-soak kl80x-emulator

# The soak's own options come after the defaults, so that they win.
"$build/soak/kl80x-soak" --cycles 300 --restart-ms 20 --fault-gap-ms 500 --every-fault-kind "$@"
