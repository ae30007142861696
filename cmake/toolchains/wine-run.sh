#!/bin/sh
# Runs a Windows program under Wine in a private prefix: wine-run.sh PREFIX PROGRAM [ARGS...]
# The prefix is made on first use, once, even when several programs start at the same moment.
# No display unless KL80X_WINE_DISPLAY names one (only the window's tests ask for it).
set -eu
prefix="$1"
shift
export WINEPREFIX="$prefix"
export WINEDEBUG=-all
# No Mono or Gecko installer dialogs when the prefix is made.
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ -n "${KL80X_WINE_DISPLAY:-}" ]; then
  export DISPLAY="$KL80X_WINE_DISPLAY"
else
  unset DISPLAY WAYLAND_DISPLAY
fi
if [ ! -f "$prefix/.kl80x-ready" ]; then
  mkdir -p "$(dirname "$prefix")"
  (
    flock 9
    if [ ! -f "$prefix/.kl80x-ready" ]; then
      wineboot --init </dev/null >/dev/null 2>&1 9>&-
      touch "$prefix/.kl80x-ready"
    fi
  ) 9>"$prefix.lock"
fi
# The program's output goes through files: Wine's server and its service processes inherit
# whatever the program was given and linger a few seconds after it ends, and a caller reading a
# pipe (ctest) would wait for them after every test.
out="$(mktemp)"
err="$(mktemp)"
trap 'rm -f "$out" "$err"' EXIT
status=0
wine "$@" </dev/null >"$out" 2>"$err" || status=$?
cat "$out"
cat "$err" >&2
exit "$status"
