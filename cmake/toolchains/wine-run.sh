#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs a Windows program under Wine in a private prefix: wine-run.sh PREFIX PROGRAM [ARGS...]
# The prefix is made on first use, once, even when several programs start at the same moment.
# No display unless KL80X_WINE_DISPLAY names one (only the window's tests ask for it); a run
# with a display gets a prefix of its own, PREFIX-display, so that the service processes that
# Wine starts for it (and that are tied to that display) never serve the programs without one.
set -eu
prefix="$1"
shift
if [ -n "${KL80X_WINE_DISPLAY:-}" ]; then
  prefix="$prefix-display"
  export DISPLAY="$KL80X_WINE_DISPLAY"
else
  unset DISPLAY WAYLAND_DISPLAY
fi
export WINEPREFIX="$prefix"
export WINEDEBUG=-all
# No Mono or Gecko installer dialogs when the prefix is made.
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$prefix/.kl80x-ready" ]; then
  mkdir -p "$(dirname "$prefix")"
  (
    flock 9
    if [ ! -f "$prefix/.kl80x-ready" ]; then
      wineboot --init </dev/null >/dev/null 2>&1 9>&-
      # Let the server that made the prefix end before any program uses it: programs that
      # start while it settles can lose their connection to it.
      wineserver -w 9>&- || true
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
