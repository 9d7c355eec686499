#!/usr/bin/env bash
# Sets up the Windows cross build (scripts/setup-windows.sh), builds into
# build-windows/build and runs its tests under wine64. Extra arguments go to ctest.
# Then packages cross between this build and the Linux one (BRENNAMOR_LINUX_BUILD,
# default build/) in both directions: scripts/windows-round-trip.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out="${BRENNAMOR_WINDOWS_BUILD:-$root/build-windows}"
build="$out/build"
jobs="${BRENNAMOR_JOBS:-$(nproc)}"

"$root/scripts/setup-windows.sh"

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DBRENNAMOR_WINDOWS_DEPS="$out/deps/prefix" \
  "${launcher[@]}" >/dev/null
nice cmake --build "$build" -j "$jobs"

# One wineserver for the whole run, so that each test does not start its own;
# it is ended when the tests are done.
export WINEPREFIX="$out/wineprefix" WINEDEBUG=-all
/usr/lib/wine/wineserver -p
trap '/usr/lib/wine/wineserver -k || true' EXIT
# The first program run starts wine's own services, which live as long as the
# wineserver and keep that program's stderr: started by a test, they would hold
# ctest's output pipe open and the test would time out after passing.
"$root/scripts/wine-run.sh" cmd /c exit >/dev/null 2>&1
cd "$build"
ctest -j "$jobs" --output-on-failure --timeout 300 "$@"
"$root/scripts/windows-round-trip.sh" "${BRENNAMOR_LINUX_BUILD:-$root/build}" "$build"
