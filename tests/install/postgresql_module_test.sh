#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The installed layout of the PostgreSQL store module: kl80x-cli installed under a prefix finds
# the module at its installed place, found from the program's own folder, and names what is
# missing once the module is gone.
# Usage: postgresql_module_test.sh BUILD_DIR MODULE_DIR (relative to the prefix)
set -euo pipefail
build="$1"
module_dir="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
for component in cli postgresql; do
  cmake --install "$build" --component "$component" --prefix "$prefix" >/dev/null
done
module="$prefix/$module_dir/kl80x-postgresql.so"
[ -f "$module" ] || { echo "no $module after the install" >&2; exit 1; }

url="postgresql://station:secret@127.0.0.1:1/trail"
run() {
  status=0
  said="$(env -u KL80X_POSTGRESQL_MODULE "$prefix/bin/kl80x-cli" audit --db "$url" 2>&1)" || status=$?
}
expect() {
  if [ "$status" -ne 1 ] || ! grep -qF -- "$1" <<<"$said"; then
    echo "kl80x-cli (exit $status) said: $said" >&2
    echo "expected exit 1 and: $1" >&2
    exit 1
  fi
}

# Nothing listens on port 1: the module and libpq were loaded and the connection was refused.
run
expect "cannot connect to postgresql://station:***@127.0.0.1:1/trail"

rm "$module"
run
expect "kl80x-cli: audit: postgresql://station:***@127.0.0.1:1/trail: the PostgreSQL store is not installed (there is no $prefix/bin/kl80x-postgresql.so nor $module; the package kl80x-postgresql installs it)"
echo "the installed kl80x-cli found $module, and named it once it was gone"
