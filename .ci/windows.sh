#!/usr/bin/env bash
# The Windows check: cross-compiles the platform-independent core (with the
# Win32 still-image layer) and the C++ tests that need neither libusb nor oneTBB
# with mingw-w64, linked statically, and runs the tests under Wine in a fresh
# prefix without a display. Run from the repository root; exits non-zero when
# the build or any test fails.
#
#   KESTRO_WIN_BUILD_DIR  build directory (default build-win)
#   KESTRO_JOBS           parallel build jobs (default 4)
set -euo pipefail
cd "$(dirname "$0")/.."

build="${KESTRO_WIN_BUILD_DIR:-build-win}"
jobs="${KESTRO_JOBS:-4}"

need() {
    if ! command -v "$1" >/dev/null 2>&1; then
        echo "windows check: $1 not found ($2)" >&2
        exit 2
    fi
}
need cmake "cmake 3.24 or later"
need x86_64-w64-mingw32-g++-posix "apt-get install g++-mingw-w64-x86-64-posix"
need x86_64-w64-mingw32-gcc-posix "apt-get install gcc-mingw-w64-x86-64-posix"

# Debian ships the 64-bit loader outside PATH.
find_tool() {
    local name
    for name in "$@"; do
        if command -v "$name" >/dev/null 2>&1; then command -v "$name"; return 0; fi
        if [ -x "/usr/lib/wine/$name" ]; then echo "/usr/lib/wine/$name"; return 0; fi
    done
    return 1
}
wine="$(find_tool wine64)" || { echo "windows check: wine64 not found (apt-get install wine64)" >&2; exit 2; }
wineserver="$(find_tool wineserver64 wineserver)" || { echo "windows check: wineserver not found" >&2; exit 2; }

generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi

start=$SECONDS
echo "== configure ($build)"
cmake -S . -B "$build" "${generator[@]}" \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Debug \
    -DKESTRO_USB=OFF -DKESTRO_TBB=OFF -DKESTRO_PYTHON=OFF -DKESTRO_BUILD_TESTS=ON
echo "== build"
cmake --build "$build" -j "$jobs" --target kestro_tests
echo "== built in $((SECONDS - start)) s"

# A fresh prefix each run, no display, no Mono or Gecko installers, no noise.
export WINEPREFIX="$PWD/$build/wineprefix"
export WINEARCH=win64
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
rm -rf "$WINEPREFIX"
# Stop this prefix's wine server (and only it) however the script ends.
trap '"$wineserver" -k >/dev/null 2>&1 || true' EXIT

echo "== wine prefix"
wine_start=$SECONDS
if ! timeout 300 "$wine" wineboot --init >"$build/wineboot.log" 2>&1; then
    echo "windows check: wine prefix initialisation failed" >&2
    cat "$build/wineboot.log" >&2
    exit 2
fi
timeout 120 "$wineserver" -w || true
echo "== prefix ready in $((SECONDS - wine_start)) s"

echo "== kestro_tests.exe"
status=0
timeout 900 "$wine" "$build/kestro_tests.exe" || status=$?
echo "== windows check finished in $((SECONDS - start)) s (exit $status)"
exit "$status"
