#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer targets (clang-14, ASan+UBSan) in build-fuzz/ and runs each for a while.
#   scripts/fuzz.sh [--seconds N] [--jobs N] [TARGET...]
# TARGET is a folder name under fuzz/corpus (record, wire, ...); none: all of them. Each runs on a
# copy of its seed corpus in build-fuzz/corpus/TARGET, so new entries stay out of the tree (and
# carry over to the next run); crash files land in build-fuzz/crashes/TARGET. Prints one line per
# target and exits 1 when any crashed. $KL80X_FUZZ_BUILD_DIR names another build folder.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=60
jobs=$(nproc)
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="${2:?--seconds N}"; shift 2 ;;
    --jobs) jobs="${2:?--jobs N}"; shift 2 ;;
    -h|--help) sed -n '2,8p' "$0"; exit 0 ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
if [ ${#targets[@]} -eq 0 ]; then
  for d in fuzz/corpus/*/; do targets+=("$(basename "$d")"); done
fi
for t in "${targets[@]}"; do
  [ -d "fuzz/corpus/$t" ] || { echo "fuzz.sh: no target $t" >&2; exit 2; }
done

packages=(clang-14 libclang-rt-14-dev cmake ninja-build pkg-config ccache nlohmann-json3-dev
  libcli11-dev libsqlite3-dev libpq-dev libexpected-dev)
bash scripts/install-packages.sh "${packages[@]}"

build="${KL80X_FUZZ_BUILD_DIR:-build-fuzz}"
source scripts/compiler-cache.sh
cmake -S . -B "$build" -G Ninja "${compiler_cache_args[@]}" -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKL80X_FUZZ=ON -DKL80X_BUILD_GUI=OFF -DKL80X_BUILD_TESTS=OFF -DKL80X_BUILD_BENCH=OFF \
  -DKL80X_WERROR=ON >/dev/null
cmake --build "$build" --parallel "${KL80X_JOBS:-4}" \
  --target $(printf 'kl80x_fuzz_%s ' "${targets[@]}")

export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# One target: its run's log is build-fuzz/logs/TARGET.log.
run_one() {
  local t="$1"
  local corpus="$build/corpus/$t" crashes="$build/crashes/$t" log="$build/logs/$t.log"
  mkdir -p "$corpus" "$crashes" "$build/logs"
  cp -n fuzz/corpus/"$t"/* "$corpus"/ 2>/dev/null || true
  local dict=()
  [ -f "fuzz/dict/$t.dict" ] && dict=(-dict="fuzz/dict/$t.dict")
  local rc=0
  "$build/fuzz/kl80x_fuzz_$t" "$corpus" "${dict[@]}" -max_total_time="$seconds" -timeout=60 \
    -print_final_stats=1 -artifact_prefix="$crashes/" >"$log" 2>&1 || rc=$?
  echo "$rc" >"$build/logs/$t.rc"
}
export -f run_one
export build seconds

printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$1"' _ {}

failed=0
printf '%-20s %14s %8s %8s  %s\n' TARGET EXECUTIONS COV FT CRASHES
for t in "${targets[@]}"; do
  log="$build/logs/$t.log"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  rc=$(cat "$build/logs/$t.rc")
  artifact=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -1)
  crash="none"
  if [ "$rc" != 0 ] || [ -n "$artifact" ]; then
    crash="crashed (exit $rc): ${artifact:-see $log}"
    failed=1
  fi
  printf '%-20s %14s %8s %8s  %s\n' "$t" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$crash"
done
exit "$failed"
