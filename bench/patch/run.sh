#!/usr/bin/env bash
# Patch makers and appliers on a ~100 MB pair (real binaries and a modified
# copy, see make_pair.py), beside Debian's bsdiff/bspatch, xdelta3 and
# zstd --patch-from, in the same run: times, patch sizes, peak memory, ratios.
# Our bspatch and rbspatch files are stored uncompressed and shrink in the
# package's LZMA2, so their size is also given after xz -6, as the package holds them.
# The appliers' columns are the best of ROUNDS runs; *_MiB columns are peak
# memory (maximum resident set).
# Usage: bench/patch/run.sh [BUILD_DIR] [MIB, default 100]   (ROUNDS of the appliers, default 3)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
mib=${2:-100}
for tool in bsdiff bspatch xdelta3 zstd xz; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/setup.sh" >&2; exit 1; }
done
. "$root/bench/lib/report.sh"
build_for_bench "$build" bpatch apatch
bpatch="$build/tools/bpatch/bpatch"
apatch="$build/updater/apatch"
work="$build/bench-patch"
mkdir -p "$work"
cd "$work"
if [ ! -f old ] || [ "$(cat pair.mib 2>/dev/null)" != "$mib" ]; then
  "$root/bench/patch/make_pair.py" old new "$mib"
  echo "$mib" > pair.mib
fi
size=$(stat -c %s new)
cat old new > /dev/null

timed() {  # prints "seconds peak_kib"
  /usr/bin/time -f '%e %M' -o time.out "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; cat time.out >&2; exit 1; }
  cat time.out
}
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }
rate() { awk -v bytes="$size" -v seconds="$1" 'BEGIN { printf "%8.1f MB/s", bytes / (seconds > 0 ? seconds : 0.001) / 1e6 }'; }
declare -A make_s make_kib apply_s apply_kib patch_bytes packed_bytes

make_with() {  # name, command...
  local name=$1; shift
  read -r make_s[$name] make_kib[$name] < <(timed "$@")
}
make_with bsdiff bsdiff old new p.bsdiff
make_with xdelta3 xdelta3 -e -9 -f -s old new p.xdelta3
make_with zstd zstd -q -f -19 --long=31 --patch-from=old new -o p.zstd
make_with bspatch "$bpatch" make bspatch old new p.bspatch
make_with rbspatch "$bpatch" make rbspatch old new p.rbspatch
make_with apatch "$bpatch" make apatch old new p.apatch
for name in bsdiff xdelta3 zstd bspatch rbspatch apatch; do
  patch_bytes[$name]=$(stat -c %s "p.$name")
  packed_bytes[$name]=${patch_bytes[$name]}
done
for name in bspatch rbspatch; do packed_bytes[$name]=$(xz -6 -T1 -c "p.$name" | wc -c); done

apply_with() {  # name, command... (writes out.NAME)
  local name=$1; shift
  local seconds kib
  read -r seconds kib < <(timed "$@")
  apply_s[$name]=$(min "${apply_s[$name]:-}" "$seconds")
  apply_kib[$name]=$kib
  cmp -s new "out.$name" || { echo "$name: wrong result" >&2; exit 1; }
  rm -f "out.$name"
}
for round in $(seq "${ROUNDS:-3}"); do
  apply_with bsdiff bspatch old out.bsdiff p.bsdiff
  apply_with xdelta3 xdelta3 -d -f -s old p.xdelta3 out.xdelta3
  # Ours make their result durable before they report success (fsync): xdelta3
  # timed with the same sync of its output is the like-for-like peer.
  apply_with xdelta3_sync sh -c 'xdelta3 -d -f -s old p.xdelta3 out.xdelta3_sync && sync out.xdelta3_sync'
  apply_with zstd zstd -q -d -f --long=31 --patch-from=old p.zstd -o out.zstd
  apply_with bspatch "$bpatch" apply bspatch old out.bspatch p.bspatch
  apply_with rbspatch "$bpatch" apply rbspatch old out.rbspatch p.rbspatch
  apply_with apatch "$apatch" p.apatch old out.apatch
done

printf 'pair: old %s bytes, new %s bytes (%s MiB of real binaries, edited)\n' "$(stat -c %s old)" "$size" "$mib"
printf '%-30s %9s %9s %12s %12s %9s %9s %18s\n' tool make_s make_MiB patch packed apply_s apply_MiB apply_rate
row() {  # name, label
  printf '%-30s %9.2f %9d %12d %12d %9.3f %9d %18s\n' "$2" "${make_s[$1]}" $((make_kib[$1] / 1024)) \
    "${patch_bytes[$1]}" "${packed_bytes[$1]}" "${apply_s[$1]}" $((apply_kib[$1] / 1024)) "$(rate "${apply_s[$1]}")"
}
row bsdiff "Debian bsdiff / bspatch"
row xdelta3 "xdelta3 -e -9 / -d"
make_s[xdelta3_sync]=${make_s[xdelta3]}; make_kib[xdelta3_sync]=${make_kib[xdelta3]}
patch_bytes[xdelta3_sync]=${patch_bytes[xdelta3]}; packed_bytes[xdelta3_sync]=${packed_bytes[xdelta3]}
row xdelta3_sync "xdelta3 -d, output synced"
row zstd "zstd --patch-from -19 --long"
row bspatch "ours: bspatch"
row rbspatch "ours: rbspatch"
row apatch "ours: apatch"
awk -v ob="${apply_s[bspatch]}" -v xd="${apply_s[xdelta3]}" -v xs="${apply_s[xdelta3_sync]}" -v om="${make_s[bspatch]}" \
    -v bm="${make_s[bsdiff]}" -v os="${packed_bytes[bspatch]}" -v bs="${patch_bytes[bsdiff]}" -v as="${patch_bytes[apatch]}" \
    -v zs="${patch_bytes[zstd]}" -v oa="${apply_s[apatch]}" "$awk_verdict"' BEGIN {
  printf "ratios (ours durable, as the updater needs; xdelta3 with and without the same sync):\n"
  r = xs / (ob > 0 ? ob : 0.001); printf "  bspatch apply speed / xdelta3 -d synced     %.2f %s\n", r, verdict(r, ">=", 1)
  r = xs / (oa > 0 ? oa : 0.001); printf "  apatch apply speed / xdelta3 -d synced      %.2f %s\n", r, verdict(r, ">=", 1)
  printf "  bspatch apply speed / xdelta3 -d unsynced   %.2f (for information)\n", xd / (ob > 0 ? ob : 0.001)
  r = bm / om; printf "  bspatch maker speed / bsdiff                %.2f %s\n", r, verdict(r, ">=", 5)
  r = os / bs; printf "  bspatch size (after xz) / bsdiff            %.3f %s\n", r, verdict(r, "<=", 1.10)
  r = as / zs; printf "  apatch size / zstd --patch-from             %.3f %s\n", r, verdict(r, "<=", 1) }'
