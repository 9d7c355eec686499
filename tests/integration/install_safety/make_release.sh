#!/usr/bin/env bash
# The demo's release for the install safety tests, made once before them (a
# ctest fixture) instead of once in each test's process:
#   make_release.sh RELEASE_SCRIPT BUILD OUT
# The programs come from BUILD, or from BRENNAMOR_TEST_BINARIES when it is set,
# as the tests take theirs; OUT/binaries names that tree, so a test can tell
# a release of other programs from its own.
set -euo pipefail
script=$1
binaries=${BRENNAMOR_TEST_BINARIES:-$2}
out=$3
rm -rf "$out"
BRENNAMOR_DEMO_USER=ann "$script" "$binaries" "$out" >/dev/null
printf '%s' "$binaries" >"$out/binaries"
