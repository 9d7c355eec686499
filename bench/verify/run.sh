#!/usr/bin/env bash
# Verification of a large signed package (the files header's signature and the
# strong-signature block, whose SHA-256 reads the whole package) beside
# `sha256sum` of the same file, in the same run. Target: at least 0.9 of
# sha256sum's speed. Both read a file the page cache holds, so the figure is the
# hashing and reading cost, not the disk's.
# Usage: bench/verify/run.sh [BUILD_DIR] [MIB]   (ROUNDS, default 3)
# The package is kept in BUILD_DIR/bench-verify while MIB stays the same.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
mib=${2:-1024}
. "$root/bench/lib/report.sh"
build_for_bench "$build" bpk
bpk="$build/tools/package_tool/bpk"
work="$build/bench-verify"
mkdir -p "$work"
cd "$work"

if [ ! -f package.bpk ] || [ "$(cat package.mib 2>/dev/null)" != "$mib" ]; then
  rm -rf content pki package.bpk
  mkdir -p content
  # Bytes that no stage can shortcut; stored, so that making it takes seconds.
  head -c $((mib * 1048576)) /dev/urandom > content/data.bin
  printf 'extract( "data.bin" )\r\n' > install.bsc
  "$root/tests/unit/crypt/make_test_pki.sh" "$work/pki" updater.brennamor.example >/dev/null
  "$bpk" make package.bpk --stored --script install.bsc --from content --key pki/good.key --release-version 1.0 >/dev/null
  rm -rf content
  echo "$mib" > package.mib
fi
cat package.bpk >/dev/null

seconds_of() {  # runs the command, prints its wall seconds
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }
verify= sum=
for round in $(seq "${ROUNDS:-3}"); do
  verify=$(min "$verify" "$(seconds_of "$bpk" verify package.bpk --cert pki/good.pem)")
  sum=$(min "$sum" "$(seconds_of sha256sum package.bpk)")
done
size=$(stat -c %s package.bpk)
awk -v size="$size" -v verify="$verify" -v sum="$sum" "$awk_verdict"' BEGIN {
  mib = size / 1048576
  printf "package %.0f MiB (best of rounds)\n", mib
  printf "  bpk verify   %7.3f s  %8.1f MiB/s\n", verify, mib / verify
  printf "  sha256sum    %7.3f s  %8.1f MiB/s\n", sum, mib / sum
  printf "  speed of verification / sha256sum: %.2f %s\n", sum / verify, verdict(sum / verify, ">=", 0.90)
}'
