#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Sets everything up, builds and runs every test.
#   scripts/test.sh                    plain build in build/
#   scripts/test.sh --sanitize address AddressSanitizer + UndefinedBehaviorSanitizer, build-asan/
#   scripts/test.sh --sanitize thread  ThreadSanitizer on the threaded tests, build-tsan/
# $KL80X_JOBS sets how many builds and tests run at once (default: one per core).
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=""
if [ "${1:-}" = "--sanitize" ]; then
  sanitize="${2:?address or thread}"
fi

ctest_args=(--output-on-failure --parallel "${KL80X_JOBS:-$(nproc)}" --timeout 600)
case "$sanitize" in
  "") export KL80X_BUILD_DIR="${KL80X_BUILD_DIR:-build}" ;;
  address)
    export KL80X_BUILD_DIR="${KL80X_BUILD_DIR:-build-asan}"
    export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:strict_string_checks=1"
    export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    ;;
  thread)
    export KL80X_BUILD_DIR="${KL80X_BUILD_DIR:-build-tsan}"
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp"
    export KL80X_BUILD_TARGET=kl80x_threaded_tests
    ctest_args+=(--label-regex threaded)
    ;;
  *) echo "unknown sanitizer: $sanitize" >&2; exit 2 ;;
esac

bash scripts/setup.sh -DKL80X_WERROR=ON -DKL80X_SANITIZE="$sanitize" \
  -DKL80X_BUILD_BENCH="$([ -z "$sanitize" ] && echo ON || echo OFF)"
ctest --test-dir "$KL80X_BUILD_DIR" "${ctest_args[@]}"
