#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Cross-builds the Windows programs and their tests with MinGW-w64 in build-win/ (or the folder
# given as $KL80X_BUILD_DIR), and with --test runs the tests there under Wine.
#   scripts/build-windows.sh          build
#   scripts/build-windows.sh --test   build, then ctest under Wine
# Extra arguments go to CMake's configure step.
set -euo pipefail
cd "$(dirname "$0")/.."

run_tests=0
if [ "${1:-}" = "--test" ]; then
  run_tests=1
  shift
fi

packages=(
  cmake ninja-build ccache
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
  wine wine64 googletest xvfb xauth
  # The third-party pieces: the headers, and what builds SQLite and libpq from Debian's sources.
  libcli11-dev nlohmann-json3-dev libexpected-dev libsqlite3-dev libpq-dev postgresql-15 tcl dpkg-dev
  make gcc xz-utils bzip2 python3 zip unzip
)

bash scripts/install-packages.sh "${packages[@]}"

build_dir="${KL80X_BUILD_DIR:-build-win}"
jobs="${KL80X_JOBS:-$(nproc)}"
# SQLite, libpq and the header-only libraries, once per build folder and version.
KL80X_JOBS="$jobs" bash scripts/windows-third-party.sh "$build_dir/third-party"
source scripts/compiler-cache.sh
cmake -S . -B "$build_dir" -G Ninja "${compiler_cache_args[@]}" \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/mingw-w64-x86_64.cmake" -DKL80X_WERROR=ON \
  -DKL80X_WIN_THIRD_PARTY="$(cd "$build_dir/third-party" && pwd)" "$@"
cmake --build "$build_dir" --parallel "$jobs"

if [ "$run_tests" -eq 1 ]; then
  # Wine's server ends a few seconds after its last program, and a program that starts at that
  # moment loses its connection to it ("recvmsg: Connection reset by peer"). One server for the
  # prefix without a display, made first and kept running until the tests are done, has no such
  # moment; it is stopped by its own process id.
  prefix="$(cd "$build_dir" && pwd)/wineprefix"
  sh cmake/toolchains/wine-run.sh "$prefix" cmd.exe /c exit
  WINEPREFIX="$prefix" wineserver -w || true
  WINEPREFIX="$prefix" WINEDEBUG=-all wineserver --foreground --persistent </dev/null \
    >/dev/null 2>&1 &
  server=$!
  status=0
  ctest --test-dir "$build_dir" --output-on-failure --parallel "$jobs" --timeout 600 || status=$?
  if [ "$server" -gt 0 ]; then
    kill -TERM "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  # Wine's server for the build folder's prefix ends by itself shortly after the last program;
  # wait for it, so that nothing of this run outlives the script.
  for prefix in "$(cd "$build_dir" && pwd)"/wineprefix "$(cd "$build_dir" && pwd)"/wineprefix-display; do
    [ -d "$prefix" ] && WINEPREFIX="$prefix" wineserver -w || true
  done
  exit "$status"
fi
