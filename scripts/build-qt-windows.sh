#!/usr/bin/env bash
# Builds a static Qt 5.15 (qtbase) for 64-bit Windows with Debian's MinGW-w64, from Debian's own
# source package, into a cache folder outside the clone. The folder is named by the source version
# and the options, so a second run with the same ones costs nothing. Prints the Qt prefix (for
# SM_WINDOWS_QT, see cmake/mingw-w64-x86_64.cmake) on its last line of standard output. Runs at
# once (two clones on one machine) take turns on a cache entry: the later one waits and reuses it.
#   MAKEFLAGS=-j10 scripts/build-qt-windows.sh
# SM_QT_STAND_IN=command runs that command (given the work folder and the prefix) in place of
# fetching, building and installing Qt, for the test of the turn-taking.
set -euo pipefail

triple=x86_64-w64-mingw32
# Debian's source leaves out the Wintab header (non-free): no tablet events. The window needs
# neither OpenGL, D-Bus, ICU, SQL, networking, nor the test library.
options=(
  -xplatform win32-g++ -release -static -opensource -confirm-license
  -nomake examples -nomake tests
  -no-opengl -no-dbus -no-icu -qt-zlib -qt-libpng -qt-libjpeg -qt-freetype
  -no-sql-sqlite -no-sql-odbc -no-feature-sql -no-feature-testlib -no-feature-concurrent
  -no-feature-tabletevent -no-feature-network
)

cache="${XDG_CACHE_HOME:-$HOME/.cache}/settlement-merge"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

# apt-get source needs a deb-src entry; Debian's images ship only binary ones. Mirror each of them.
ensure_source_entries() {
  if apt-get source --print-uris qtbase-opensource-src >/dev/null 2>&1; then return; fi
  local list=/etc/apt/sources.list.d/settlement-merge-src.sources
  local tmp
  tmp=$(mktemp)
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && [ "$f" != "$list" ] && grep -q '^URIs:.*debian' "$f" || continue
    sed 's/^Types:.*/Types: deb-src/' "$f" >>"$tmp"
    echo >>"$tmp"
  done
  if [ -f /etc/apt/sources.list ]; then
    grep -E '^deb [^#]*debian' /etc/apt/sources.list | sed 's/^deb /deb-src /' >"$tmp.list" || true
    [ -s "$tmp.list" ] && $sudo cp "$tmp.list" /etc/apt/sources.list.d/settlement-merge-src.list
    rm -f "$tmp.list"
  fi
  [ -s "$tmp" ] && $sudo cp "$tmp" "$list" && $sudo chmod 644 "$list"
  rm -f "$tmp"
  $sudo apt-get update -q >&2
}

# Waits for the lock on `file` (taken on descriptor `fd`), saying so when another run holds it.
take_lock() {
  local fd=$1 file=$2
  eval "exec $fd>>\"\$file\""
  flock -n "$fd" && return
  echo "build-qt-windows: waiting for another run ($file)" >&2
  flock "$fd"
}

mkdir -p "$cache"
stand_in=${SM_QT_STAND_IN:-}
if [ -n "$stand_in" ]; then
  version=stand-in
else
  take_lock 8 "$cache/.sources.lock"
  ensure_source_entries
  version=$(apt-get source --print-uris qtbase-opensource-src 2>/dev/null |
    awk '$2 ~ /\.dsc$/ { sub(/^qtbase-opensource-src_/, "", $2); sub(/\.dsc$/, "", $2); print $2 }')
  exec 8>&-
  [ -n "$version" ] || { echo "build-qt-windows: no source version of qtbase-opensource-src" >&2; exit 1; }
fi
key=$(printf '%s\n' "${options[@]}" | sha1sum | cut -c1-10)
name="qt-${version//[+~:]/_}-win64-static-$key"
prefix="$cache/$name"
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi
# Held until this run ends, by the build's processes too: another run that saw no stamp must not
# remove the prefix while this one installs into it or has yet to stamp it.
take_lock 9 "$cache/$name.lock"
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

work="$cache/$name.build"
rm -rf "$work" "$prefix"
mkdir -p "$work"
log="$work/build.log"
echo "build-qt-windows: building Qt $version into $prefix (log: $log)" >&2

# qmake takes one prefix for all the cross tools; Debian's default x86_64-w64-mingw32-g++ is the
# win32-threads compiler, so the prefix points at links to the posix-threads ones.
mkdir -p "$work/tools"
for tool in gcc g++; do
  ln -s "$(command -v $triple-$tool-posix)" "$work/tools/$triple-$tool"
done
for tool in ar ranlib strip windres objcopy nm ld; do
  ln -s "$(command -v $triple-$tool)" "$work/tools/$triple-$tool"
done

if [ -n "$stand_in" ]; then
  "$stand_in" "$work" "$prefix" >"$log" 2>&1 || { echo "build-qt-windows: the stand-in failed, see $log" >&2; exit 1; }
  touch "$prefix/.complete"
  rm -rf "$work"
  echo "$prefix"
  exit 0
fi

(
  cd "$work"
  apt-get source -q qtbase-opensource-src >"$log" 2>&1
  src=$(find "$work" -maxdepth 1 -type d -name 'qtbase-opensource-src-*' | head -1)
  mkdir build && cd build
  : "${MAKEFLAGS:=-j$(nproc)}"
  export MAKEFLAGS
  "$src/configure" -prefix "$prefix" -device-option CROSS_COMPILE="$work/tools/$triple-" \
    "${options[@]}" >>"$log" 2>&1
  make >>"$log" 2>&1
  make install >>"$log" 2>&1
) || { echo "build-qt-windows: the Qt build failed, see $log" >&2; tail -30 "$log" >&2; exit 1; }

for plugin in platforms/libqwindows.a imageformats/libqico.a imageformats/libqjpeg.a styles/libqwindowsvistastyle.a; do
  [ -f "$prefix/plugins/$plugin" ] || { echo "build-qt-windows: plugin $plugin was not built" >&2; exit 1; }
done
cp "$work/"qtbase-opensource-src-*/LICENSE.LGPL3 "$prefix/"
echo "$version" >"$prefix/.source-version"
echo "${options[*]}" >"$prefix/.configure-options"
touch "$prefix/.complete"
rm -rf "$work"
echo "$prefix"
