#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one.
#   scripts/fuzz.sh --short      a few seconds per target (part of the test suite)
#   scripts/fuzz.sh [SECONDS]    a campaign of SECONDS per target (default 600)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=600
[ "${1:-}" = "--short" ] && seconds=${BRENNAMOR_FUZZ_SHORT_SECONDS:-10}
[[ "${1:-}" =~ ^[0-9]+$ ]] && seconds=$1

build="$root/build-fuzz"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRENNAMOR_FUZZ=ON >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

status=0
found=0
for target in "$build"/tests/fuzz/*/fuzz_*; do
  [ -x "$target" ] || continue
  found=$((found + 1))
  name=$(basename "$target")
  corpus_seed="$root/tests/fuzz/$(basename "$(dirname "$target")")/corpus"
  work="$build/corpus/$name"
  mkdir -p "$work"
  args=("$work")
  [ -d "$corpus_seed" ] && args+=("$corpus_seed")
  if "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
       -artifact_prefix="$build/crash-$name-" "${args[@]}" >"$build/$name.log" 2>&1; then
    echo "fuzz: $name ran ${seconds}s, nothing found"
  else
    echo "fuzz: $name FAILED (see $build/$name.log)"; tail -30 "$build/$name.log"; status=1
  fi
done
echo "fuzz: $found targets"
exit $status
