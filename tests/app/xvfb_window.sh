#!/bin/sh
# ostrel under a real X server (Xvfb): it starts, draws its window and is still running
# when the screen is saved.
#   xvfb_window.sh OSTREL SCREEN_GRAB OUTPUT.png
set -eu
[ $# -eq 3 ] || { echo "usage: $0 OSTREL SCREEN_GRAB OUTPUT.png" >&2; exit 2; }
mkdir -p "$(dirname "$3")"
export OSTREL_TFTP_PORT=0 QT_QPA_PLATFORM=xcb
XDG_CONFIG_HOME=$(mktemp -d) # the window's settings stay out of the user's
export XDG_CONFIG_HOME
trap 'rm -rf "$XDG_CONFIG_HOME"' EXIT
xvfb-run -a -s "-screen 0 1024x640x24" sh -c '
  "$1" & pid=$!
  status=0
  "$2" "$3" || status=1
  kill -0 "$pid" 2>/dev/null || { echo "ostrel is not running" >&2; status=1; }
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  exit $status
' xvfb_window "$@"
