#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Sets everything up, builds, and opens the programmer. When no bridge emulator is serving the
# device directory, it starts one with a single bridge for the session and stops it again when
# the window closes. The log file is written to the current directory of the call.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
# Its own build folder, so that running never reconfigures the test build in build/.
build_dir="${KL80X_BUILD_DIR:-$here/build-run}"

KL80X_BUILD_DIR="$build_dir" bash "$here/scripts/setup.sh" -DKL80X_BUILD_TESTS=OFF -DKL80X_BUILD_BENCH=OFF

emulator="$build_dir/emulator/kl80x-emulator"
programmer="$build_dir/app/kl80x-programmer"

started=""
cleanup() {
  if [ -n "$started" ]; then
    kill -TERM "$started" 2>/dev/null || true
    wait "$started" 2>/dev/null || true
  fi
}
trap cleanup EXIT INT TERM

if ! "$emulator" ctl list >/dev/null 2>&1; then
  "$emulator" --bridges 1 &
  started=$!
  # Wait (bounded) until the emulator answers its control socket.
  for _ in $(seq 1 100); do
    "$emulator" ctl list >/dev/null 2>&1 && break
    kill -0 "$started" 2>/dev/null || { echo "the bridge emulator did not start" >&2; exit 1; }
    sleep 0.05
  done
fi

"$programmer"
