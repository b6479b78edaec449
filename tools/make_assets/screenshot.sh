#!/usr/bin/env bash
# Takes docs/screenshot.png: the built window on a virtual X server (xvfb), as it starts from
# assets/. Needs xvfb, x11-utils, imagemagick and fonts-noto-cjk.
#   tools/make_assets/screenshot.sh [build/window/settlement-merge]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
program="$(realpath "${1:-$root/build/window/settlement-merge}")"
mkdir -p "$root/docs"
export LC_ALL=C.UTF-8 program root
xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
  cd "$root/assets"
  "$program" & pid=$!
  for _ in $(seq 100); do
    id=$(xwininfo -root -tree | awk "/期货结算单合并工具/ { print \$1; exit }")
    [ -n "$id" ] && break
    sleep 0.1
  done
  [ -n "$id" ] || { kill $pid; echo "no window" >&2; exit 1; }
  sleep 1  # let the first paint finish
  import -window "$id" "$root/docs/screenshot.png"
  kill $pid
'
echo "$root/docs/screenshot.png"
