#!/usr/bin/env bash
# Packages cross between the two builds byte for byte: a test tree packed by
# the Linux bpk installs with the Windows installer (under wine), and packed by
# the Windows bpk.exe installs with the Linux installer. Both installs go
# through install_probe, the real installer running a package's script.
#
# Usage: scripts/windows-round-trip.sh [LINUX_BUILD [WINDOWS_BUILD]]
#   LINUX_BUILD    default build/
#   WINDOWS_BUILD  default build-windows/build
# The wine prefix is WINEPREFIX's, or build-windows/wineprefix; a wineserver
# of that prefix should be running (scripts/test-windows.sh starts one).
#
# What is compared: file names and bytes in both directions. Windows has no
# POSIX modes and the package format records none (only names, sizes and
# CRCs), so the files the Linux installer writes get 0644 less the umask
# whoever made the package; that is checked too. Finally the two packages of
# the same tree (unsigned, same options) are compared byte for byte.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
linux_build=$(cd "${1:-$root/build}" && pwd)
windows_build=$(cd "${2:-$root/build-windows/build}" && pwd)
export WINEPREFIX="${WINEPREFIX:-$root/build-windows/wineprefix}"

bpk="$linux_build/tools/package_tool/bpk"
probe="$linux_build/tests/support/install_probe"
bpk_exe="$windows_build/tools/package_tool/bpk.exe"
probe_exe="$windows_build/tests/support/install_probe.exe"
for program in "$bpk" "$probe" "$bpk_exe" "$probe_exe"; do
  [ -f "$program" ] || { echo "round trip: $program is not built" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/brennamor-round-trip-XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "round trip: FAILED: $*" >&2; failures=$((failures + 1)); }

# The path wine's Z: drive gives a Linux path.
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
wine_run() { "$root/scripts/wine-run.sh" "$@"; }

# The tree: an empty file, x86-like code (the branch filter applies to .exe and
# .dll), noise that stays stored, text of several MiB that spans segments,
# names with spaces and non-ASCII UTF-8, nested folders.
tree="$work/tree"
python3 - "$tree" <<'EOF'
import os, random, sys
tree = sys.argv[1]
rng = random.Random(20261208)
def put(name, data):
    path = os.path.join(tree, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
def code(size):
    data = bytearray(rng.getrandbits(8) for _ in range(size))
    for i in range(0, size - 5, 9):
        data[i] = 0xE8
        data[i + 4] = 0x00 if i & 16 else 0xFF
    return bytes(data)
text = b"".join(b"sound bank %d voice %d loop point 0x%04x\n" % (i % 977, i % 13, i % 4099) for i in range(120000))
put("empty.dat", b"")
put("bin/game.exe", code(300000))
put("bin/sound.dll", code(70001))
put("bin/TOOL.EXE", code(4096))
put("data/noise.bin", rng.randbytes(1500000))
put("data/levels.txt", text)
put("with spaces/a file with spaces.txt", b"spaces in the folder and the name\r\n")
put("nested/deeper/still/leaf.txt", b"leaf")
put("caf\u00e9/\u00fcber \u540d\u524d.txt", "non-ASCII: caf\u00e9 \u540d\u524d\n".encode())
put("\u0414\u0430\u043d\u043d\u044b\u0435.bin", bytes(range(256)) * 64)
EOF

# Every file, in a fixed order, extracted to the same relative place below {app}.
script="$work/install_package.bsc"
(cd "$tree" && find . -type f | LC_ALL=C sort) | while IFS= read -r name; do
  name=${name#./}
  quoted=${name//\//\\\\}
  printf 'extract( "%s", "{app}\\\\%s" )\r\n' "$quoted" "$quoted"
done > "$script"
files=$(grep -c extract "$script")
bytes=$(find "$tree" -type f -printf '%s\n' | awk '{ total += $1 } END { print total }')
echo "round trip: test tree of $files files, $bytes bytes"


# An install target: extract writes files, not folders, so the game's folders
# are there beforehand, as they are in an installed game.
make_target() {
  mkdir -p "$1/tmp"
  (cd "$tree" && find . -type d) | (cd "$1" && mkdir -p app && cd app && xargs -d '\n' mkdir -p)
}

# Names and bytes of two trees; prints the differences.
same_files() {
  local expected=$1 got=$2 what=$3
  if diff -r "$expected" "$got" > "$work/diff" 2>&1; then
    echo "round trip: $what: every file the same, byte for byte"
  else
    fail "$what differs:"; cat "$work/diff" >&2
  fi
}

# Both directions for one kind of package, made with the same options on both sides.
round_trip() {
  local kind=$1
  shift
  local make_options=("$@")
  # Linux bpk -> Windows installer.
  "$bpk" make "$work/linux-$kind.bpk" --script "$script" --from "$tree" "${make_options[@]}" > /dev/null
  make_target "$work/on-windows-$kind"
  if wine_run "$probe_exe" "$(windows_path "$work/linux-$kind.bpk")" "$(windows_path "$work/on-windows-$kind/app")" \
      "$(windows_path "$work/on-windows-$kind/tmp")"; then
    same_files "$tree" "$work/on-windows-$kind/app" "$kind: Linux bpk, Windows installer (names and bytes; Windows has no modes)"
  else
    fail "$kind: the Windows installer refused the Linux package"
  fi

  # Windows bpk.exe -> Linux installer.
  if wine_run "$bpk_exe" make "$(windows_path "$work/windows-$kind.bpk")" --script "$(windows_path "$script")" \
      --from "$(windows_path "$tree")" "${make_options[@]}" > "$work/bpk-exe-$kind.log" 2>&1; then
    make_target "$work/on-linux-$kind"
    if "$probe" "$work/windows-$kind.bpk" "$work/on-linux-$kind/app" "$work/on-linux-$kind/tmp"; then
      same_files "$tree" "$work/on-linux-$kind/app" "$kind: Windows bpk, Linux installer"
      mode=$(printf '%04o' $((0644 & ~$(umask))))
      other=$(find "$work/on-linux-$kind/app" -type f ! -perm "$mode" | wc -l)
      if [ "$other" -eq 0 ]; then
        echo "round trip: $kind: Windows bpk, Linux installer: every file has mode $mode (0644 less the umask; the package records no modes)"
      else
        fail "$kind: $other installed files have a mode other than $mode"
      fi
    else
      fail "$kind: the Linux installer refused the Windows package"
    fi
    if cmp -s "$work/linux-$kind.bpk" "$work/windows-$kind.bpk"; then
      echo "round trip: $kind: the two packages of the tree are identical ($(stat -c %s "$work/linux-$kind.bpk") bytes)"
    else
      fail "$kind: the packages differ: Linux $(stat -c %s "$work/linux-$kind.bpk") bytes, Windows $(stat -c %s "$work/windows-$kind.bpk") bytes; first difference: $(cmp "$work/linux-$kind.bpk" "$work/windows-$kind.bpk" | head -1)"
    fi
  else
    fail "$kind: bpk.exe could not make the package:"; cat "$work/bpk-exe-$kind.log" >&2
  fi
}

# bpk's default options, and 1 MiB segments, so
# that the large files span segments.
round_trip default
round_trip segmented --segment 1 --jobs 1

[ "$failures" -eq 0 ] || { echo "round trip: $failures failed" >&2; exit 1; }
echo "round trip: passed"
