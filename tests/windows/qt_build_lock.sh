#!/usr/bin/env bash
# Two runs of build-qt-windows.sh at once take turns on the cache entry: the later one waits and
# reuses what the first installed, and builds itself when the first failed. A stand-in build step
# takes the place of Qt's, which is built once and cached.
#   qt_build_lock.sh path/to/build-qt-windows.sh
set -euo pipefail
script=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CACHE_HOME="$work/cache"
events="$work/events"

# Installs slowly, checks that nobody took the prefix away meanwhile, and fails when asked to.
cat >"$work/stand-in" <<'STEP'
#!/usr/bin/env bash
set -eu
echo "start $$" >>"$EVENTS"
mkdir -p "$2/bin"
echo qmake >"$2/bin/qmake"
sleep 2
[ -f "$2/bin/qmake" ] || { echo "prefix removed under us" >>"$EVENTS"; exit 1; }
if [ -e "$FAIL_ONCE" ]; then rm "$FAIL_ONCE"; echo "fail $$" >>"$EVENTS"; exit 1; fi
echo "end $$" >>"$EVENTS"
STEP
chmod +x "$work/stand-in"
export SM_QT_STAND_IN="$work/stand-in" EVENTS="$events" FAIL_ONCE="$work/fail-once"

run_two() {
  : >"$events"
  "$script" >"$work/out1" 2>"$work/err1" & first=$!
  sleep 0.5
  "$script" >"$work/out2" 2>"$work/err2" & second=$!
  status1=0 status2=0
  wait "$first" || status1=$?
  wait "$second" || status2=$?
}

expect() {
  if ! eval "$1"; then
    echo "FAILED: $1"
    echo "events:"; cat "$events"
    for f in out1 err1 out2 err2; do echo "$f:"; cat "$work/$f"; done
    exit 1
  fi
}

# The first run installs; the second waits for it and reuses the prefix without building again.
run_two
expect '[ "$status1" = 0 ] && [ "$status2" = 0 ]'
expect '[ "$(tail -1 "$work/out1")" = "$(tail -1 "$work/out2")" ]'
prefix=$(tail -1 "$work/out1")
expect '[ -f "$prefix/.complete" ] && [ -f "$prefix/bin/qmake" ]'
expect '[ "$(grep -c "^start" "$events")" = 1 ] && [ "$(grep -c "^end" "$events")" = 1 ]'
expect 'grep -q "waiting for another run" "$work/err2"'

# A cached entry is reused at once.
: >"$events"
expect '[ "$("$script" | tail -1)" = "$prefix" ] && [ ! -s "$events" ]'

# The first run fails: the second, having waited, builds on its own, one after the other.
rm -rf "$XDG_CACHE_HOME"
touch "$FAIL_ONCE"
run_two
expect '[ "$status1" = 1 ] && [ "$status2" = 0 ]'
expect '[ "$(cut -d" " -f1 "$events" | tr "\n" " ")" = "start fail start end " ]'
expect '[ -f "$prefix/.complete" ]'
echo "ok"
