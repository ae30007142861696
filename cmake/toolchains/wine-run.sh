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
      wineboot --init >/dev/null 2>&1
      touch "$prefix/.kl80x-ready"
    fi
  ) 9>"$prefix.lock"
fi
exec wine "$@"
