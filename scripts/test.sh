#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite, then a short fuzzing run of every target.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
build="${BRENNAMOR_BUILD_DIR:-$root/build}"
status=0
ctest --test-dir "$build" --output-on-failure -j 2 || status=1
"$root/scripts/fuzz.sh" --short || status=1
exit $status
