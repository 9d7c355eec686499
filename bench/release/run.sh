#!/usr/bin/env bash
# `bpk release` on a generated game of MIB MiB and its next version (about 10 %
# of the bytes in changed and added files, see make_game.py), in the same run:
#  - bpk release's time and peak memory, and the share of the full package in it
#    (a second release of the new folder alone makes the full package only);
#  - the delta package's size beside the full package's and beside the best of
#    xdelta3 -9 -S djw, zstd --patch-from -19 --long=31 and bsdiff per changed
#    file, plus the added files under xz -6;
#  - the time of xdelta3 -e -9 over the same changed files;
#  - the updater's install of the delta onto a copy of the old game (checked to
#    equal the new folder: files, bytes, permission bits, folders) beside a
#    plain extraction of the full package.
# Usage: bench/release/run.sh [BUILD_DIR] [MIB]   (MIB default 1024; ROUNDS of
# the install and the extraction, default 2; FULL_ONLY=0 skips the second release)
# The programs are copied out of BUILD_DIR first; the pair and the peers' patch
# sizes are kept in BUILD_DIR/bench-release/pair-MIB for the next run.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/lib/report.sh"
build=$(cd "${1:-$root/build}" && pwd)
mib=${2:-1024}
here="$root/bench/release"
for tool in xdelta3 zstd bsdiff xz openssl python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/setup.sh" >&2; exit 1; }
done
work="$build/bench-release"
mkdir -p "$work/bin"
cd "$work"
# Copies, so that a rebuild during the run changes nothing measured; apatch
# sits beside the updater, which runs it.
for program in tools/package_tool/bpk updater/brennamor_updater updater/apatch; do
  [ -x "$build/$program" ] || { echo "missing $build/$program: build it first" >&2; exit 1; }
  cp "$build/$program" bin/
done
bpk=$work/bin/bpk

# The updater installs only the publisher's packages: a throw-away PKI signs
# the release and its store goes into the copy of the updater.
if [ ! -f pki/good.key ]; then
  rm -rf pki
  "$root/tests/unit/crypt/make_test_pki.sh" "$work/pki" updater.brennamor.example >/dev/null
fi
"$bpk" embed-certs bin/brennamor_updater --store pki/store_good.p7b --root pki/root.pem \
  --require-strong-signature >/dev/null

pair=$work/pair-$mib
stamp=$(cat "$here/make_game.py" | sha256sum | cut -c1-16)
if [ "$(cat "$pair/stamp" 2>/dev/null)" != "$stamp" ]; then
  rm -rf "$pair"
  mkdir -p "$pair"
  echo "generating the pair ($mib MiB) and weighing the peers' patches of it first; at 1024 MiB on 2 cores" \
    "the whole run takes well over 10 minutes (the pair and the peers' sizes are kept for the next run)" >&2
  python3 "$here/make_game.py" "$pair/old" "$pair/new" "$mib" >&2
  python3 "$here/trees.py" lists "$pair/old" "$pair/new" "$pair"
  echo "$stamp" >"$pair/stamp"
fi
old=$pair/old new=$pair/new
run=$work/run
rm -rf "$run"
mkdir -p "$run"

timed() {  # prints "seconds peak_kib"; the command's output goes to $run/last.log
  /usr/bin/time -f '%e %M' -o "$run/time.out" "$@" >"$run/last.log" 2>&1 ||
    { echo "failed: $*" >&2; tail -20 "$run/last.log" >&2; cat "$run/time.out" >&2; exit 1; }
  tail -1 "$run/time.out"
}
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }
sum_sizes() {  # FOLDER LIST: bytes of the listed files below FOLDER
  local total=0 name
  while IFS= read -r name; do total=$((total + $(stat -c %s "$1/$name"))); done <"$2"
  echo "$total"
}
warm() { find "$@" -type f -print0 | xargs -0 cat >/dev/null; }

# ---- the peers, per changed file (sizes only; kept with the pair)
if [ ! -f "$pair/peers" ]; then
  echo "peers' patches of $(wc -l <"$pair/changed") changed files..." >&2
  mkdir -p "$run/peers"
  peer() {  # one changed file: "xdelta3 zstd bsdiff best name"
    local name=$1 scratch
    scratch=$(mktemp -d "$RUN/peers/p.XXXXXX")
    xdelta3 -9 -S djw -e -f -s "$OLD/$name" "$NEW/$name" "$scratch/x" || return 1
    # (zstd's advice on its optimal parser is left out)
    zstd -q -f --patch-from="$OLD/$name" -19 --long=31 "$NEW/$name" -o "$scratch/z" 2>"$scratch/zstd.log" ||
      { cat "$scratch/zstd.log" >&2; return 1; }
    bsdiff "$OLD/$name" "$NEW/$name" "$scratch/b" || return 1
    local x z b
    x=$(stat -c %s "$scratch/x") z=$(stat -c %s "$scratch/z") b=$(stat -c %s "$scratch/b")
    rm -rf "$scratch"
    printf '%s %s %s %s %s\n' "$x" "$z" "$b" "$(printf '%s\n' "$x" "$z" "$b" | sort -n | head -1)" "$name"
  }
  export -f peer
  OLD=$old NEW=$new RUN=$run xargs -d '\n' -P "$(nproc)" -I{} bash -c 'peer "$1"' _ {} \
    <"$pair/changed" >"$run/peers.list"
  [ "$(wc -l <"$run/peers.list")" = "$(wc -l <"$pair/changed")" ] || { echo "a peer failed" >&2; exit 1; }
  added_xz=0
  while IFS= read -r name; do added_xz=$((added_xz + $(xz -6 -T1 -c "$new/$name" | wc -c))); done <"$pair/added"
  { sort -k5 "$run/peers.list"; echo "added_xz $added_xz"; } >"$pair/peers"
fi
peers_best=$(awk '$1 != "added_xz" { s += $4 } END { print s + 0 }' "$pair/peers")
added_xz=$(awk '$1 == "added_xz" { print $2 }' "$pair/peers")
peer_total=$((peers_best + added_xz))

warm "$old" "$new"
# ---- bpk release: the delta and the full package
release() {  # OUT [--old ...]
  local out=$1
  shift
  timed "$bpk" release --name brennamor --new "$new" --release-version 1.1 "$@" --key "$work/pki/good.key" --out "$out"
}
read -r release_s release_kib < <(release "$run/out" --old 1.0="$old")
delta=$run/out/files/brennamor-1.0-1.1.bpk
full=$run/out/files/brennamor-1.1-full.bpk
weighed=$(sed -n 's/.*changed files weighed in \([0-9.]*\) s/\1/p' "$run/out/release.txt")
full_only_s=
if [ "${FULL_ONLY:-1}" != 0 ]; then
  read -r full_only_s _ < <(release "$run/full-only")
  rm -rf "$run/full-only"
fi

# ---- xdelta3 -e -9 over the changed files, one after the other
mkdir -p "$run/xd"
export OLD=$old NEW=$new XD=$run/xd
read -r xdelta_s _ < <(timed bash -c 'while IFS= read -r name; do
    xdelta3 -e -9 -f -s "$OLD/$name" "$NEW/$name" "$XD/patch" || exit 1; done' <"$pair/changed")
rm -rf "$run/xd"

# ---- the updater installs the delta; bpk extracts the full package
pipe=/tmp/no-launcher-0123456789a/brennamor
install= extract= install_kib=0 extract_kib=0
for round in $(seq "${ROUNDS:-2}"); do
  rm -rf "$run/game" "$run/home" "$run/scratch" && mkdir -p "$run/home" "$run/scratch/documents" "$run/scratch/tmp"
  cp -a "$old" "$run/game"
  warm "$run/game" "$delta"
  read -r seconds kib < <(cd "$run/scratch" && HOME="$run/home" timed "$work/bin/brennamor_updater" install "$pipe" \
    "$delta" "$run/game" "$run/scratch" "$run/scratch" "$run/scratch/documents" "$run/game/uninstall.sh" bench \
    "$run/scratch/tmp" disable_pipe)
  install=$(min "$install" "$seconds"); [ "$kib" -gt "$install_kib" ] && install_kib=$kib
  python3 "$here/trees.py" same "$run/game" "$new" --modes --folders ||
    { echo "FAILED: the game after the delta's install is not the new version" >&2; exit 1; }

  rm -rf "$run/extract"
  warm "$full"
  read -r seconds kib < <(timed "$bpk" extract "$full" "$run/extract" --no-verify)
  extract=$(min "$extract" "$seconds"); [ "$kib" -gt "$extract_kib" ] && extract_kib=$kib
  # The package names its files new/PATH, beside the install script.
  [ -f "$run/extract/install_package.bsc" ] && python3 "$here/trees.py" same "$run/extract/new" "$new" ||
    { echo "FAILED: the full package's files are not the new version's" >&2; exit 1; }
  rm -rf "$run/extract"
done
rm -rf "$run/game"

# ---- the table
count() { wc -l <"$1" | tr -d ' '; }
game_bytes=$(du -sb --apparent-size "$new" | cut -f1)
changed_bytes=$(sum_sizes "$new" "$pair/changed")
added_bytes=$(sum_sizes "$new" "$pair/added")
removed_bytes=$(sum_sizes "$old" "$pair/removed")
delta_bytes=$(stat -c %s "$delta")
full_bytes=$(stat -c %s "$full")
choices=$(sed -n 's/^  changed .*: \([a-z]*\)\( of [0-9]* bytes\)\{0,1\}; about.*/\1/p' "$run/out/release.txt" | sort | uniq -c |
  awk '{ printf "%s%s %s", sep, $1, $2; sep = ", " }')
printf 'game: %s MiB, %s bytes in %s files (new version); %s changed files (%s bytes), %s added (%s bytes), %s removed (%s bytes)\n' \
  "$mib" "$game_bytes" "$(find "$new" -type f | wc -l)" "$(count "$pair/changed")" "$changed_bytes" \
  "$(count "$pair/added")" "$added_bytes" "$(count "$pair/removed")" "$removed_bytes"
printf 'machine: %s cores (%s)\n' "$(nproc)" "$(uptime | sed 's/.*load/load/')"
printf 'bpk release (delta + full package)  %8.2f s, peak memory %d MiB; changed files weighed in %s s\n' \
  "$release_s" $((release_kib / 1024)) "${weighed:-?}"
[ -n "$full_only_s" ] && printf 'bpk release, full package only       %8.2f s -> delta part about %.2f s\n' \
  "$full_only_s" "$(awk -v a="$release_s" -v b="$full_only_s" 'BEGIN { print a - b }')"
printf 'delta choices: %s\n' "$choices"
printf '%-52s %14s\n' size bytes
printf '%-52s %14d\n' 'delta package (bpk release)' "$delta_bytes" 'full package (bpk release)' "$full_bytes" \
  'peers: best of xdelta3/zstd/bsdiff per changed file' "$peers_best" '       + added files under xz -6' "$added_xz" \
  '       = total' "$peer_total"
printf 'peers per changed file: xdelta3 -9 -S djw %d, zstd -19 --long %d, bsdiff %d (sums)\n' \
  $(awk '$1 != "added_xz" { x += $1; z += $2; b += $3 } END { print x + 0, z + 0, b + 0 }' "$pair/peers")
printf 'xdelta3 -e -9 over the changed files   %8.2f s\n' "$xdelta_s"
printf 'updater install of the delta            %8.2f s, peak memory %d MiB (best of %s)\n' "$install" $((install_kib / 1024)) "${ROUNDS:-2}"
printf 'bpk extract of the full package         %8.2f s, peak memory %d MiB\n' "$extract" $((extract_kib / 1024))
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / (b > 0 ? b : 0.001) }'; }
r_size=$(ratio "$delta_bytes" "$peer_total")
r_time=$(ratio "$release_s" "$xdelta_s")
r_apply=$(ratio "$install" "$extract")
printf 'ratios:\n'
printf '  delta / full package                          %s\n' "$(ratio "$delta_bytes" "$full_bytes")"
printf '  delta / peers total                           %s %s\n' "$r_size" "$(target_verdict "$r_size" "<=" 1.0)"
printf '  bpk release / xdelta3 -e -9                   %s %s\n' "$r_time" "$(target_verdict "$r_time" "<=" 4)"
if [ -n "$full_only_s" ]; then
  part=$(awk -v a="$release_s" -v b="$full_only_s" 'BEGIN { print a - b }')
  if awk -v p="$part" 'BEGIN { exit !(p > 0) }'; then
    r_part=$(ratio "$part" "$xdelta_s")
    printf '  (delta part of bpk release) / xdelta3 -e -9   %s (for information: %s;\n' "$r_part" "$(target_verdict "$r_part" "<=" 4)"
    printf '      a difference of two runs on a shared machine: noisy)\n'
  else
    printf '  (delta part of bpk release) / xdelta3 -e -9   n/a (the full package alone took longer: noise)\n'
  fi
fi
if [ -n "$weighed" ]; then
  r_weigh=$(ratio "$weighed" "$xdelta_s")
  printf '  (changed files weighed) / xdelta3 -e -9       %s (for information: %s)\n' "$r_weigh" "$(target_verdict "$r_weigh" "<=" 4)"
fi
printf '  updater install of delta / bpk extract full   %s %s\n' "$r_apply" "$(target_verdict "$r_apply" "<=" 1.2)"
cp "$run/out/release.txt" "$work/release-$mib.txt"
echo "release.txt kept as $work/release-$mib.txt"
rm -rf "$run"
