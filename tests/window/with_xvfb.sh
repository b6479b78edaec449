#!/bin/sh
# Runs a command on a virtual X server of its own. The server picks a free display number itself
# (-displayfd), so that runs at once never share a display or take one another program holds.
#   with_xvfb.sh WIDTHxHEIGHTxDEPTH command [args...]
set -eu
screen=$1
shift
dir=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp 3>"$dir/display" 2>"$dir/log" &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true; wait $xvfb 2>/dev/null || true; rm -rf "$dir"' EXIT
for _ in $(seq 300); do
  grep -q . "$dir/display" 2>/dev/null && break
  kill -0 $xvfb 2>/dev/null || { cat "$dir/log" >&2; echo "with_xvfb: Xvfb did not start" >&2; exit 1; }
  sleep 0.1
done
display=$(head -1 "$dir/display")
[ -n "$display" ] || { echo "with_xvfb: Xvfb gave no display" >&2; exit 1; }
DISPLAY=":$display"
export DISPLAY
status=0
"$@" || status=$?
exit $status
