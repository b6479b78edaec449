#!/bin/sh
# Runs a Windows program under 64-bit Wine, quietly and without prompts, in a Wine prefix that is
# made on first use: $WINEPREFIX when set (scripts/test.sh makes a fresh one per run), else one
# for this user in the temp folder.
set -eu
: "${WINEPREFIX:=${TMPDIR:-/tmp}/settlement-merge-wine-$(id -u)}"
WINEARCH=win64
WINEDEBUG=-all
# No Mono or Gecko: nothing here needs .NET or an HTML engine, and their install prompts would hang.
WINEDLLOVERRIDES="mscoree,mshtml="
# Wine turns arguments and file names from Unix bytes into UTF-16 by the Unix locale's character
# set: under C or an uninstalled locale, Chinese names would arrive mangled.
LC_ALL=C.UTF-8
export WINEPREFIX WINEARCH WINEDEBUG WINEDLLOVERRIDES LC_ALL
unset DISPLAY WAYLAND_DISPLAY

if [ ! -f "$WINEPREFIX/.settlement-merge-ready" ]; then
  mkdir -p "$WINEPREFIX"
  (
    # Tests start in parallel: one of them makes the prefix, the others wait for it.
    flock 9
    if [ ! -f "$WINEPREFIX/.settlement-merge-ready" ]; then
      # Wine's services outlive wineboot: they must not inherit the lock and hold it for good.
      wineboot -i 9>&- >/dev/null 2>&1
      # Wine links the profile's Desktop, Documents... to the Unix home folder. Real folders inside
      # the prefix keep the tests' output workbooks out of the home folder.
      for folder in "$WINEPREFIX"/drive_c/users/*/*; do
        if [ -L "$folder" ]; then rm "$folder" && mkdir "$folder"; fi
      done
      touch "$WINEPREFIX/.settlement-merge-ready"
    fi
  ) 9>"$WINEPREFIX/.settlement-merge-lock"
fi
exec wine "$@"
