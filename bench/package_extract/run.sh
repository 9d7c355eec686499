#!/usr/bin/env bash
# Extraction of a realistic ~1 GiB package (scripts, assets, media, and real
# x86-64 binaries as ".exe"/".dll") with bpk, beside xz decoding the same
# contents stream, in the same run:
#   xz --format=raw -d to /dev/null and to one file, liblzma alone (the limit
#   of one solid stream), bpk extract (decode, CRC, branch filter, files),
#   its peak memory, and the checksum beside zlib's crc32.
# Usage: bench/package_extract/run.sh [BUILD_DIR] [MIB]   (PRESET=0-9, default 6; ROUNDS, default 3)
# The package is made once and kept in BUILD_DIR/bench-package-extract.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
mib=${2:-1024}
preset=${PRESET:-6}
cmake --build "$build" --target bpk bench_make_content bench_lzma_decode bench_crc_speed -j 2 >/dev/null
bpk="$build/tools/package_tool/bpk"
bin="$build/bench/package_extract"
work="$build/bench-package-extract"
mkdir -p "$work"
cd "$work"

"$root/bench/package_extract/make_package.sh" "$bpk" "$bin" "$mib" "$preset"

contents=$("$bpk" list package.bpk | sed -n 's/.*contents \([0-9]*\) bytes.*/\1/p')
total=$("$bpk" list package.bpk | awk 'NR > 2 { sum += $1 } END { print sum }')
tail -c +272 package.bpk | head -c "$contents" > contents.lzma2
cat package.bpk contents.lzma2 > /dev/null   # both in the page cache for every contender

timed() {  # prints "seconds peak_kib"
  /usr/bin/time -f '%e %M' -o time.out "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
  cat time.out
}
rate() { awk -v bytes="$total" -v seconds="$1" 'BEGIN { printf "%7.1f MB/s", bytes / seconds / 1e6 }'; }

# Other work shares this machine: the contenders take turns, ROUNDS times
# (default 3), and each one's best time counts.
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }
xz_null= xz_file= lzma_alone= extract= extract_kib=0
for round in $(seq "${ROUNDS:-3}"); do
  read -r seconds _ < <(timed sh -c 'xz --format=raw --lzma2=dict=512MiB -d -c contents.lzma2 > /dev/null')
  xz_null=$(min "$xz_null" "$seconds")
  read -r seconds _ < <(timed sh -c 'xz --format=raw --lzma2=dict=512MiB -d -c contents.lzma2 > stream.out')
  xz_file=$(min "$xz_file" "$seconds")
  rm -f stream.out
  read -r _ seconds < <("$bin/bench_lzma_decode" contents.lzma2)
  lzma_alone=$(min "$lzma_alone" "$seconds")
  rm -rf out
  read -r seconds kib < <(timed "$bpk" extract package.bpk out --no-verify)
  extract=$(min "$extract" "$seconds")
  [ "$kib" -gt "$extract_kib" ] && extract_kib=$kib
  files=$(find out -type f | wc -l)
  rm -rf out
done

dictionary_mib=$(( total / 1048576 < 512 ? total / 1048576 : 512 ))
printf 'package: %s bytes, contents stream %s bytes, %s bytes in %s files (preset %s)\n' \
  "$(stat -c %s package.bpk)" "$contents" "$total" "$files" "$preset"
printf '  xz --format=raw -d > /dev/null   %6.2f s %s\n' "$xz_null" "$(rate "$xz_null")"
printf '  xz --format=raw -d > one file    %6.2f s %s\n' "$xz_file" "$(rate "$xz_file")"
printf '  liblzma decoding alone           %6.2f s %s\n' "$lzma_alone" "$(rate "$lzma_alone")"
printf '  bpk extract (CRC, filter, files) %6.2f s %s, peak memory %d MiB\n' "$extract" "$(rate "$extract")" $((extract_kib / 1024))
awk -v e="$extract" -v f="$xz_file" -v n="$xz_null" -v l="$lzma_alone" 'BEGIN {
  printf "  ratios: extract / xz to file %.3f (target >= 1), extract / liblzma alone %.3f (target >= 0.95), extract / xz to null %.3f\n", f / e, l / e, n / e }'
printf '  memory: peak %d MiB, dictionary in use %d MiB + 64 MiB = %d MiB (largest executable 32 MiB)\n' \
  $((extract_kib / 1024)) "$dictionary_mib" $((dictionary_mib + 64))
"$bin/bench_crc_speed" | sed 's/^/  /'
