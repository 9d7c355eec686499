#!/usr/bin/env bash
# The cost of an install per file, where files are many and small: the
# updater's `install` of a signed package of FILES files of 1 to 4 KiB into a
# game folder of 100 subfolders (written folder by folder), beside `bpk extract` of the same package (the
# reader and the files alone), in the same run. With BASE_BUILD, a second
# build tree (an older commit, say) installs the same package too, so that a
# change's cost per file shows beside the build before it.
# Usage: bench/install/small_files.sh [BUILD_DIR] [FILES] [BASE_BUILD]   (FILES default 1500, at most
# about 4000 while a package's files table is limited to 64 KiB; ROUNDS default 5)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
files=${2:-1500}
base=${3:+$(cd "$3" && pwd)}
. "$root/bench/lib/report.sh"
build_for_bench "$build" bpk bpatch apatch brennamor_updater
bpk="$build/tools/package_tool/bpk"
work="$build/bench-small-files"
mkdir -p "$work"
cd "$work"

# The content and its script, made once for this count.
if [ "$(cat count 2>/dev/null)" != "$files" ]; then
  rm -rf content && mkdir -p content
  python3 - "$files" <<'EOF'
import random, sys
count = int(sys.argv[1])
r = random.Random(7)
with open("content/install_package.bsc", "w", newline="") as script:
    for i in range(count):
        # Folder by folder, as a game's tree is packed.
        folder = "d%02d" % (i * 100 // count)
        name = "f%05d.dat" % i
        # Short names in the package: its files table is at most 64 KiB.
        with open("content/%x" % i, "wb") as f:
            f.write(r.randbytes(r.randint(1024, 4096)))
        script.write('extract( "%x", "{app}/%s/%s" )\r\n' % (i, folder, name))
EOF
  "$bpk" make unsigned.bpk --script content/install_package.bsc --from content >/dev/null
  echo "$files" > count
fi

# Each build's updater trusts its own throw-away PKI: a copy of the package signed for each.
prepare() {  # BUILD NAME
  if [ ! -x "$2/bin/brennamor_updater" ] || [ "$2/bin/brennamor_updater" -ot "$1/updater/brennamor_updater" ]; then
    "$root/tools/release/make_demo_release.sh" "$1" "$2" >/dev/null 2>&1
  fi
  cp unsigned.bpk "$2.bpk"
  "$1/tools/package_tool/bpk" sign "$2.bpk" --key "$2/pki/good.key" --release-version 1.1 >/dev/null
}
prepare "$build" demo
[ -n "$base" ] && prepare "$base" base-demo

timed() {  # prints the seconds, to the microsecond
  local start=$EPOCHREALTIME
  "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
  awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.6f", b - a }'
}
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }
# The files go to memory (/dev/shm) unless TARGET names a folder: a disk's
# write-back varies from round to round far more than the cost per file.
target=${TARGET:-/dev/shm/brennamor-bench-small-files}
mkdir -p "$target"
trap 'rm -rf "$target"' EXIT
fresh_game() {
  rm -rf "$target"/{game,tmp,documents,out} && mkdir -p "$target"/{game,tmp,documents,out}
  touch "$target/game/uninstall.sh"
  for i in $(seq -w 0 99); do mkdir -p "$target/game/d$i"; done
}
install() {  # NAME
  timed "$work/$1/bin/brennamor_updater" install /tmp/bench-small-0123456789a/brennamor "$work/$1.bpk" \
    "$target/game" "$target/tmp" "$target/tmp" "$target/documents" "$target/game/uninstall.sh" bench "$target/tmp" \
    disable_pipe
}
extract= new= old=
for round in $(seq "${ROUNDS:-5}"); do
  fresh_game
  extract=$(min "$extract" "$(timed "$bpk" extract demo.bpk "$target/out" --store demo/pki/store_good.p7b \
    --root demo/pki/root.pem)")
  fresh_game
  new=$(min "$new" "$(install demo)")
  [ "$(find "$target/game" -type f | wc -l)" -eq $((files + 1)) ] ||
    { echo "the install did not write every file" >&2; exit 1; }
  if [ -n "$base" ]; then
    fresh_game
    old=$(min "$old" "$(install base-demo)")
  fi
done

printf 'package: %s files of 1 to 4 KiB, %s bytes; best of %s rounds\n' "$files" "$(stat -c %s demo.bpk)" "${ROUNDS:-5}"
per_file() { awk -v s="$1" -v n="$files" 'BEGIN { printf "%7.3f s, %6.1f us a file", s, s * 1e6 / n }'; }
printf '  bpk extract (peer: reader and files)     %s\n' "$(per_file "$extract")"
printf '  brennamor_updater install (this build)   %s\n' "$(per_file "$new")"
if [ -n "$base" ]; then
  printf '  brennamor_updater install (base build)   %s\n' "$(per_file "$old")"
  ratio=$(awk -v n="$new" -v o="$old" 'BEGIN { printf "%.3f", n / o }')
  printf '  this build / base build: %s %s\n' "$ratio" "$(target_verdict "$ratio" "<=" 1.05)"
fi
ratio=$(awk -v n="$new" -v e="$extract" 'BEGIN { printf "%.3f", n / e }')
printf '  install / extract: %s %s\n' "$ratio" "$(target_verdict "$ratio" "<=" 1.2)"
