#!/usr/bin/env bash
# Builds the Windows program (the window against a static Qt for Windows, and the command line) with
# MinGW-w64 and writes dist/settlement-merge-<version>-windows-x64.zip: one folder holding both
# programs, the window's two images, 使用说明.txt and the licences. Prints the zip's path.
#   scripts/package-windows.sh [build folder, default build-windows]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
build="${1:-build-windows}"
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

qt=$(./scripts/build-qt-windows.sh | tail -1)
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DSM_WINDOWS_QT="$qt" -DSM_BUILD_WINDOW=ON -DSM_BUILD_TESTS=OFF -DSM_BUILD_BENCH=OFF \
  -DSM_SANITIZE=OFF >&2
cmake --build "$build" -j "$jobs" --target settlement-merge settlement-merge-cli >&2

version=$(sed -n 's/^project(settlement_merge VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
name="settlement-merge-$version"
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
folder="$stage/$name"
mkdir "$folder"

# Notepad and Explorer read text files best as UTF-8 with a byte order mark and CRLF line ends.
windows_text() {
  printf '\xef\xbb\xbf' >"$2"
  sed 's/$/\r/' "$1" >>"$2"
}
fill() {
  sed -e "s|@VERSION@|$version|g" -e "s|@QT_VERSION@|$(sed 's/+.*//' "$qt/.source-version")|g" \
      -e "s|@QT_SOURCE_VERSION@|$(cat "$qt/.source-version")|g" \
      -e "s|@QT_OPTIONS@|$(cat "$qt/.configure-options")|g" "$1"
}

for exe in window/settlement-merge.exe cli/settlement-merge-cli.exe; do
  x86_64-w64-mingw32-strip -o "$folder/$(basename "$exe")" "$build/$exe"
done
cp assets/icon.ico assets/P1000775.JPG "$folder/"
windows_text <(fill packaging/windows/使用说明.txt) "$folder/使用说明.txt"
windows_text <(fill packaging/windows/Qt-说明.txt) "$folder/Qt-说明.txt"
windows_text LICENSE "$folder/LICENSE.txt"
windows_text "$qt/LICENSE.LGPL3" "$folder/Qt-LGPL-3.0.txt"
# The LGPL is a set of additions to the GPL and comes with its text.
windows_text /usr/share/common-licenses/GPL-3 "$folder/GPL-3.0.txt"

mkdir -p dist
zip_file="$root/dist/$name-windows-x64.zip"
rm -f "$zip_file"
# Names stored in UTF-8 (flagged so), which Windows' own unpacking reads as such.
python3 - "$stage" "$name" "$zip_file" <<'PY'
import os, sys, zipfile
stage, name, out = sys.argv[1:]
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    z.write(os.path.join(stage, name), name + "/")
    for entry in sorted(os.listdir(os.path.join(stage, name))):
        z.write(os.path.join(stage, name, entry), name + "/" + entry)
PY
echo "$zip_file"
