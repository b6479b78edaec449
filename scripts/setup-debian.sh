#!/usr/bin/env bash
# Installs what building, running and testing need on Debian 12. Runs apt-get as root (or via sudo).
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config          # the build
  qtbase5-dev qt5-image-formats-plugins                 # the window: Qt 5.15 widgets, ICO and JPEG
  libgtest-dev                                          # unit tests
  clang libclang-rt-14-dev                              # libFuzzer targets
  python3 python3-xlrd python3-xlwt                     # independent reader and writer
  libreoffice-calc-nogui python3-uno                    # independent reader, writer and reference editor
  gnumeric                                              # independent writer and reader (ssconvert)
  libapache-poi-java libjexcelapi-java default-jdk-headless  # independent writers and reader (Java)
  xvfb xauth fonts-noto-cjk libx11-dev                  # the window under a real X server
  x11-utils imagemagick                                 # tools/make_assets/screenshot.sh
  g++-mingw-w64-x86-64-posix googletest wine wine64    # the Windows build (GoogleTest from source), run under Wine
  dpkg-dev xdotool xclip                                # Qt for Windows from Debian's source; the window under Wine
  hyperfine                                             # benchmarks
  strace                                                # tests: the system calls of a save (fsync before the rename)
  gcovr                                                 # scripts/coverage.sh: line and branch coverage per layer
)
[ "${1:-}" = "--runtime" ] && packages=(build-essential cmake ninja-build qtbase5-dev qt5-image-formats-plugins fonts-noto-cjk)
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
