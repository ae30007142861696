#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs a Windows program under Wine with an X display of its own: with-display.sh RUNNER PREFIX
# PROGRAM [ARGS...], where RUNNER PREFIX is the build's Wine runner. A fresh Xvfb server serves
# the run (xvfb-run starts it and stops it again by its own process id) and is handed to Wine as
# KL80X_WINE_DISPLAY.
#
# With no window manager on that display, Wine draws the windows' frames itself: told so, it
# need not wait for a manager that never answers each time a window is hidden.
set -eu
exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" sh -c '
  export KL80X_WINE_DISPLAY="$DISPLAY"
  "$1" "$2" reg add "HKCU\\Software\\Wine\\X11 Driver" /v Managed /d N /f >/dev/null 2>&1 || true
  exec "$@"' with-display "$@"
