#!/bin/sh
# Cross-builds the 32-bit Windows programs and tests (quon-device-id.exe, unit_tests.exe) into
# out/win32 with mingw-w64. The add-on itself needs MSVC on Windows: node-gyp builds it there.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUON_WIN32_BUILD_DIR:-$root/out/win32}
if ! command -v i686-w64-mingw32-g++-posix >/dev/null 2>&1; then
  echo "build_win32: i686-w64-mingw32-g++-posix not found (Debian: apt-get install g++-mingw-w64-i686)" >&2
  exit 1
fi
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake"
cmake --build "$build" -j8
echo "build_win32: $build/quon-device-id.exe"
