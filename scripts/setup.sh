#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages that building, testing and running need, then configures and
# builds the project in build/ (or the folder given as $KL80X_BUILD_DIR) with $KL80X_JOBS jobs
# (default: one per core).
# Extra arguments go to CMake's configure step.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  g++ cmake ninja-build pkg-config ccache
  libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev qt6-base-dev-tools libgl-dev fonts-dejavu-core desktop-file-utils
  nlohmann-json3-dev libcli11-dev libexpected-dev scdoc appstream
  libsqlite3-dev libpq-dev postgresql
  libcpp-httplib-dev chromium chromium-driver python3-selenium
  libqrencode-dev librsvg2-bin zbar-tools
)

bash scripts/install-packages.sh "${packages[@]}"

build_dir="${KL80X_BUILD_DIR:-build}"
source scripts/compiler-cache.sh
cmake -S . -B "$build_dir" -G Ninja "${compiler_cache_args[@]}" "$@"
# $KL80X_BUILD_TARGET narrows the build to one target (the sanitizer passes use it).
cmake --build "$build_dir" --parallel "${KL80X_JOBS:-$(nproc)}" ${KL80X_BUILD_TARGET:+--target "$KL80X_BUILD_TARGET"}
