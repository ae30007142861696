#!/bin/sh
# Runs a command with an X display of its own: a fresh Xvfb server for the run, handed to Wine
# as KL80X_WINE_DISPLAY. xvfb-run starts the server and stops it again by its own process id.
set -eu
exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" \
  sh -c 'KL80X_WINE_DISPLAY="$DISPLAY" exec "$@"' with-display "$@"
