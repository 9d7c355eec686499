#!/usr/bin/env bash
# Makes the benchmarks' ~MIB MiB package (scripts, assets, media, and real
# x86-64 binaries as ".exe"/".dll") in the current folder as package.bpk, with
# its install script install.bsc; kept while MIB, PRESET and the options stay
# the same. OPTIONS go to bpk make (e.g. --segment 0 for one solid stream).
# With KEEP_CONTENT=1 the files stay in content/, to make other packages of them.
# Usage: make_package.sh BPK BENCH_BIN MIB PRESET [OPTIONS...]
set -euo pipefail
bpk=$1
bin=$2
mib=$3
preset=$4
shift 4
marker="$mib-$preset-32 $*"
if [ ! -f package.bpk ] || [ "$(cat package.mib 2>/dev/null)" != "$marker" ] ||
   { [ "${KEEP_CONTENT:-0}" = 1 ] && [ ! -d content ]; }; then
  # Measured on 2 cores: the solid package of 1024 MiB alone took over 20 minutes to make.
  echo "making the content ($mib MiB) and the package (preset $preset) first: a few minutes per 100 MiB" \
    "(over 20 minutes at 1024 MiB on 2 cores); kept for the next run"
  rm -rf content package.bpk
  "$bin/bench_make_content" content $((mib * 78 / 100)) > names
  # Executables: real x86-64 code, each at most 32 MiB. The reader holds one
# executable whole for its branch filter, so peak memory is the dictionary plus
# the largest ".exe"/".dll" plus a few MiB.
  mkdir -p content/bin
  budget=$((mib * 22 / 100 * 1048576))
  index=0
  while IFS= read -r binary && [ "$budget" -gt 0 ]; do
    size=$(stat -c %s "$binary")
    [ "$size" -gt $((32 * 1048576)) ] && size=$((32 * 1048576))
    [ "$size" -gt "$budget" ] && size=$budget
    extension=dll; [ $((index % 4)) -eq 0 ] && extension=exe
    head -c "$size" "$binary" > "content/bin/module$index.$extension"
    echo "bin/module$index.$extension" >> names
    budget=$((budget - size)); index=$((index + 1))
  done < <(find /usr/lib /usr/bin /usr/libexec -type f -size +512k \( -name '*.so*' -o -perm -u+x \) 2>/dev/null | sort)
  # The install script names the files with backslashes, as a Windows release does.
  sed 's|/|\\\\|g; s|.*|extract( "&" )\r|' names > install.bsc
  "$bpk" make package.bpk --script install.bsc --from content --preset "$preset" "$@" >/dev/null
  [ "${KEEP_CONTENT:-0}" = 1 ] || rm -rf content
  echo "$marker" > package.mib
fi
