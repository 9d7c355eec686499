#!/usr/bin/env bash
# The updater's `install` action (reader, install script, progress, messages,
# log) beside `bpk extract` (reader and files only) of the same signed package,
# in the same run: what the orchestration costs over plain extraction.
# Usage: bench/install/run.sh [BUILD_DIR] [MIB, default 1024]   (PRESET, default 6; ROUNDS, default 3)
# Times are the best of ROUNDS; "peak memory" is the maximum resident set.
# The package is the extraction benchmark's (made once, kept in BUILD_DIR/bench-install).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
mib=${2:-1024}
preset=${PRESET:-6}
. "$root/bench/lib/report.sh"
build_for_bench "$build" bpk bpatch apatch brennamor_updater bench_make_content
bpk="$build/tools/package_tool/bpk"
work="$build/bench-install"
mkdir -p "$work"
cd "$work"

"$root/bench/package_extract/make_package.sh" "$bpk" "$build/bench/package_extract" "$mib" "$preset"
# The updater installs only the publisher's packages: a throw-away PKI signs
# this one and is embedded into a copy of the updater.
if [ ! -x demo/bin/brennamor_updater ] || [ demo/bin/brennamor_updater -ot "$build/updater/brennamor_updater" ]; then
  "$root/tools/release/make_demo_release.sh" "$build" demo >/dev/null 2>&1
fi
"$bpk" sign package.bpk --key demo/pki/good.key --release-version 1.1 >/dev/null
cat package.bpk >/dev/null

timed() {  # prints "seconds peak_kib"
  /usr/bin/time -f '%e %M' -o time.out "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; cat time.out >&2; exit 1; }
  cat time.out
}
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }
pipe=/tmp/bench-install-012345678/brennamor
extract= install= extract_kib=0 install_kib=0
for round in $(seq "${ROUNDS:-3}"); do
  rm -rf out && mkdir -p out
  read -r seconds kib < <(timed "$bpk" extract package.bpk out --store demo/pki/store_good.p7b --root demo/pki/root.pem)
  extract=$(min "$extract" "$seconds"); [ "$kib" -gt "$extract_kib" ] && extract_kib=$kib
  rm -rf out game documents tmp && mkdir -p out game documents tmp && touch game/uninstall.sh
  # One-argument extract lines write below the working folder, into folders
  # that must exist (the script of a real release makes them with cmd lines).
  (cd out && sed 's|/[^/]*$||' ../names | sort -u | xargs mkdir -p)
  read -r seconds kib < <(cd out && timed ../demo/bin/brennamor_updater install "$pipe" "$work/package.bpk" \
    "$work/game" "$work/tmp" "$work/tmp" "$work/documents" "$work/game/uninstall.sh" bench "$work/tmp" disable_pipe)
  install=$(min "$install" "$seconds"); [ "$kib" -gt "$install_kib" ] && install_kib=$kib
  files=$(find out -type f | wc -l)
  rm -rf out
done

printf 'package: %s bytes, %s files (preset %s)\n' "$(stat -c %s package.bpk)" "$files" "$preset"
printf '  bpk extract (signature, CRC, files)         %6.2f s, peak memory %d MiB\n' "$extract" $((extract_kib / 1024))
printf '  brennamor_updater install (+ script, progress, messages, log) %6.2f s, peak memory %d MiB\n' \
  "$install" $((install_kib / 1024))
ratio=$(awk -v e="$extract" -v i="$install" 'BEGIN { printf "%.3f", i / e }')
printf '  ratio: install / extract %s %s\n' "$ratio" "$(target_verdict "$ratio" "<=" 1.05)"
