#!/usr/bin/env bash
# Extraction of a realistic ~1 GiB package (scripts, assets, media, and real
# x86-64 binaries as ".exe"/".dll") with bpk, beside xz decoding the same
# contents stream, in the same run:
#   xz --format=raw -d to /dev/null and to one file, liblzma alone (the limit
#   of one solid stream), bpk extract of the solid package (decode, CRC, branch
#   filter, files), its peak memory, and the checksum beside zlib's crc32;
#   the same files as a segmented package (bpk make --segment 32, timed with
#   --jobs 1 and with every processor), its size beside the solid one's, bpk
#   extract of it (segments decoded side by side) and the updater's install of it.
# Usage: bench/package_extract/run.sh [BUILD_DIR] [MIB]   (PRESET=0-9, default 6; ROUNDS, default 3)
# The solid package and its files are made once and kept in
# BUILD_DIR/bench-package-extract; the segmented one is made in every run.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
mib=${2:-1024}
preset=${PRESET:-6}
. "$root/bench/lib/report.sh"
build_for_bench "$build" bpk bpatch apatch brennamor_updater bench_make_content bench_lzma_decode bench_crc_speed
bpk="$build/tools/package_tool/bpk"
bin="$build/bench/package_extract"
work="$build/bench-package-extract"
mkdir -p "$work"
cd "$work"

KEEP_CONTENT=1 "$root/bench/package_extract/make_package.sh" "$bpk" "$bin" "$mib" "$preset" --segment 0

contents=$("$bpk" list package.bpk | sed -n 's/.*contents \([0-9]*\) bytes.*/\1/p')
total=$("$bpk" list package.bpk | awk 'NR > 2 { sum += $1 } END { print sum }')
tail -c +272 package.bpk | head -c "$contents" > contents.lzma2

timed() {  # prints "seconds peak_kib"
  /usr/bin/time -f '%e %M' -o time.out "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
  cat time.out
}

# The same files in 32 MiB segments, compressed by one thread and by all.
processors=$(nproc)
make_segmented=("$bpk" make --script install.bsc --from content --preset "$preset" --segment 32)
read -r make_one _ < <(timed "${make_segmented[@]}" segmented-1.bpk --jobs 1)
read -r make_all _ < <(timed "${make_segmented[@]}" segmented.bpk --jobs "$processors")
cmp -s segmented-1.bpk segmented.bpk || { echo "the packages made with 1 job and $processors differ" >&2; exit 1; }
rm -f segmented-1.bpk
# The updater installs only the publisher's packages: a throw-away PKI signs
# this one and is embedded into a copy of the updater.
if [ ! -x demo/bin/brennamor_updater ] || [ demo/bin/brennamor_updater -ot "$build/updater/brennamor_updater" ]; then
  "$root/tools/release/make_demo_release.sh" "$build" demo >/dev/null 2>&1
fi
"$bpk" sign segmented.bpk --key demo/pki/good.key --release-version 1.1 >/dev/null
cat package.bpk segmented.bpk contents.lzma2 > /dev/null   # in the page cache for every contender
pipe=/tmp/bench-extract-012345678/brennamor  # the first 29 characters are the prefix
rate() { awk -v bytes="$total" -v seconds="$1" 'BEGIN { printf "%7.1f MB/s", bytes / seconds / 1e6 }'; }

# Other work shares this machine: the contenders take turns, ROUNDS times
# (default 3), and each one's best time counts.
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }
xz_null= xz_file= lzma_alone= extract= extract_kib=0 split= split_kib=0 install= install_kib=0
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
  read -r seconds kib < <(timed "$bpk" extract segmented.bpk out --no-verify)
  split=$(min "$split" "$seconds")
  [ "$kib" -gt "$split_kib" ] && split_kib=$kib
  [ "$(find out -type f | wc -l)" = "$files" ] || { echo "the segmented package extracted other files" >&2; exit 1; }
  rm -rf out game documents tmp && mkdir -p out game documents tmp && touch game/uninstall.sh
  # One-argument extract lines write below the working folder, into folders that must exist.
  (cd out && sed 's|/[^/]*$||' ../names | sort -u | xargs mkdir -p)
  read -r seconds kib < <(cd out && timed ../demo/bin/brennamor_updater install "$pipe" "$work/segmented.bpk" \
    "$work/game" "$work/tmp" "$work/tmp" "$work/documents" "$work/game/uninstall.sh" bench "$work/tmp" disable_pipe)
  install=$(min "$install" "$seconds")
  [ "$kib" -gt "$install_kib" ] && install_kib=$kib
  rm -rf out
done

dictionary_mib=$(( total / 1048576 < 512 ? total / 1048576 : 512 ))
printf 'package: %s bytes, contents stream %s bytes, %s bytes in %s files (preset %s)\n' \
  "$(stat -c %s package.bpk)" "$contents" "$total" "$files" "$preset"
printf '  xz --format=raw -d > /dev/null   %6.2f s %s\n' "$xz_null" "$(rate "$xz_null")"
printf '  xz --format=raw -d > one file    %6.2f s %s\n' "$xz_file" "$(rate "$xz_file")"
printf '  liblzma decoding alone           %6.2f s %s\n' "$lzma_alone" "$(rate "$lzma_alone")"
printf '  bpk extract (CRC, filter, files) %6.2f s %s, peak memory %d MiB\n' "$extract" "$(rate "$extract")" $((extract_kib / 1024))
awk -v e="$extract" -v f="$xz_file" -v n="$xz_null" -v l="$lzma_alone" "$awk_verdict"' BEGIN {
  printf "  ratios: extract / xz to file %.3f %s, extract / liblzma alone %.3f %s, extract / xz to null %.3f\n",
    f / e, verdict(f / e, ">=", 1), l / e, verdict(l / e, ">=", 0.95), n / e }'
printf '  memory: peak %d MiB, dictionary in use %d MiB + 64 MiB = %d MiB (largest executable 32 MiB)\n' \
  $((extract_kib / 1024)) "$dictionary_mib" $((dictionary_mib + 64))
# Other work on this machine may leave fewer processors than it has: two xz
# decodings at once beside one tell how many this run really had.
read -r xz_one _ < <(timed sh -c 'xz --format=raw --lzma2=dict=512MiB -d -c contents.lzma2 > /dev/null')
read -r xz_two _ < <(timed sh -c 'xz --format=raw --lzma2=dict=512MiB -d -c contents.lzma2 > /dev/null &
  xz --format=raw --lzma2=dict=512MiB -d -c contents.lzma2 > /dev/null; wait')
solid_size=$(stat -c %s package.bpk)
split_size=$(stat -c %s segmented.bpk)
printf 'segmented package (--segment 32): %s bytes, %.4f x the solid package\n' "$split_size" \
  "$(awk -v a="$split_size" -v b="$solid_size" 'BEGIN { print a / b }')"
printf '  bpk make, 1 job                  %6.2f s\n' "$make_one"
printf '  bpk make, %d jobs                 %6.2f s (%.2f x faster)\n' "$processors" "$make_all" \
  "$(awk -v a="$make_one" -v b="$make_all" 'BEGIN { print a / b }')"
printf '  bpk extract (%d processors)       %6.2f s %s, peak memory %d MiB\n' "$processors" "$split" "$(rate "$split")" $((split_kib / 1024))
printf '  brennamor_updater install         %6.2f s %s, peak memory %d MiB\n' "$install" "$(rate "$install")" $((install_kib / 1024))
awk -v s="$split" -v i="$install" -v f="$xz_file" -v n="$xz_null" -v e="$extract" "$awk_verdict"' BEGIN {
  printf "  ratios: xz to /dev/null / segmented extract %.2f %s, / install %.2f %s;\n", n / s, verdict(n / s, ">=", 1.7),
    n / i, verdict(n / i, ">=", 1.6)
  printf "          xz to one file / segmented extract %.2f, / install %.2f; solid extract / segmented extract %.2f\n", f / s, f / i, e / s }'
awk -v a="$split_size" -v b="$solid_size" -v m1="$make_one" -v m2="$make_all" "$awk_verdict"' BEGIN {
  printf "  size: segmented / solid %.4f %s; make: 1 job / all %.2f %s\n", a / b, verdict(a / b, "<=", 1.02), m1 / m2,
    verdict(m1 / m2, ">=", 1.8) }'
awk -v one="$xz_one" -v two="$xz_two" 'BEGIN {
  printf "  processors this run had: %.2f (two xz decodings at once %.2f s, one alone %.2f s)\n", 2 * one / two, two, one }'
"$bin/bench_crc_speed" | sed 's/^/  /'
