#!/usr/bin/env bash
# The Windows bpatch, apatch and bpk, run under wine, against the Linux build's
# on the same inputs: patches, unsigned packages, torrents and the post-build
# steps' executables must be the same bytes, listings and release scripts the
# same lines, and what the Windows tools write must apply, verify and extract.
#
#   same_as_linux.sh CHECK WINE_RUN BPATCH_EXE APATCH_EXE BPK_EXE LINUX_BUILD WORK
#
# CHECK is patches, packages or release; LINUX_BUILD is a Linux build folder
# of the same sources. Without one the check is skipped (exit 77): there is nothing to
# compare with.
set -euo pipefail
check=$1 wine_run=$2 linux_build=$6 work=$7
declare -A windows_tool=([bpatch]=$3 [apatch]=$4 [bpk]=$5)

linux_bpatch=$linux_build/tools/bpatch/bpatch
linux_bpk=$linux_build/tools/package_tool/bpk
for tool in "$linux_bpatch" "$linux_bpk"; do
  if [ ! -x "$tool" ]; then
    echo "no Linux $(basename "$tool") at $tool: build the Linux tree there (or set BRENNAMOR_LINUX_BUILD) to compare"
    exit 77
  fi
done
win() { "$wine_run" "${windows_tool[$1]}" "${@:2}"; }
fail() { echo "FAILED: $*" >&2; exit 1; }
same_file() { cmp "$1" "$2" || fail "$1 and $2 differ"; }
# Windows' C runtime ends lines with CR LF on the console streams.
without_cr() { tr -d '\r'; }

rm -rf "$work"
mkdir -p "$work"
cd "$work"

# Inputs from a fixed seed, so that a failure can be made again.
make_inputs() {
  /usr/bin/python3 - "$@" <<'PY'
import random, sys
r = random.Random(26)
def noise(n): return bytes(r.getrandbits(8) for _ in range(n))
def write(name, data):
    with open(name, "wb") as f: f.write(data)
what = sys.argv[1]
if what == "pairs":
    old = noise(300000)
    new = bytearray(old); new[1000:1000] = b"inserted text " * 50; new[200000:200100] = bytes(100)
    write("edit.old", old); write("edit.new", bytes(new))
    lines = [b"line %d of the settings\n" % i for i in range(4000)]
    changed = list(lines); del changed[100:130]; changed[2000] = b"a new value\n"; changed.insert(3000, b"added\n")
    write("text.old", b"".join(lines)); write("text.new", b"".join(changed))
    write("empty.old", b""); write("empty.new", noise(5000))
    same = noise(70000); write("same.old", same); write("same.new", same)
    # Long zero runs, as in preallocated game data, and a block moved.
    head, tail = noise(200000), noise(300000)
    write("zeros.old", head + bytes(1 << 20) + tail)
    write("zeros.new", tail + bytes(1 << 20) + head[:150000] + bytes(4096))
elif what == "game":
    import os
    folder = sys.argv[2]
    os.makedirs(folder + "/bin", exist_ok=True); os.makedirs(folder + "/data", exist_ok=True)
    write(folder + "/readme.txt", b"Read me.\r\n" * 40)
    # Code bytes with call and jump opcodes for the x86 branch filter.
    write(folder + "/bin/game.exe", b"MZ" + bytes(r.choice([0xe8, 0xe9, 0x90, 0x00, 0x12]) for _ in range(60000)))
    write(folder + "/data/level.dat", noise(120000) + bytes(50000))
PY
}

check_patches() {
  make_inputs pairs
  local pair kind view
  for pair in edit text empty same zeros; do
    for kind in bspatch rbspatch apatch; do
      for view in "" 65536; do
        [ -n "$view" ] && [ "$kind" != rbspatch ] && continue
        local name="$pair.$kind${view:+.$view}" options=()
        [ -n "$view" ] && options=(--view "$view")
        "$linux_bpatch" make "$kind" "$pair.old" "$pair.new" "$name.linux" "${options[@]}" >/dev/null ||
          fail "Linux bpatch make $name"
        win bpatch make "$kind" "$pair.old" "$pair.new" "$name.windows" "${options[@]}" >/dev/null ||
          fail "bpatch.exe make $name"
        same_file "$name.linux" "$name.windows"
        if [ "$kind" = apatch ]; then
          # The updater's way: NEW in place of OLD.
          cp "$pair.old" "$name.result"
          win apatch "$name.windows" "$name.result" "$name.result" >/dev/null || fail "apatch.exe $name"
        else
          win bpatch apply "$kind" "$pair.old" "$name.result" "$name.windows" "${options[@]}" >/dev/null ||
            fail "bpatch.exe apply $name"
        fi
        same_file "$pair.new" "$name.result"
        echo "same patch, applied: $name"
      done
    done
  done
  # Names outside the ANSI code page, as the updater passes them to apatch.
  local named="café 名前"
  cp edit.old "$named.old"
  cp edit.new "$named.new"
  win bpatch make apatch "$named.old" "$named.new" "$named.apatch" >/dev/null || fail "bpatch.exe make for $named"
  same_file edit.apatch.windows "$named.apatch"
  win apatch "$named.apatch" "$named.old" "$named.old" >/dev/null || fail "apatch.exe on $named"
  same_file edit.new "$named.old"
  echo "patched under a non-ASCII name"
  # A patch for other bytes is refused, and the target is left alone.
  cp edit.old damaged.old
  printf 'X' | dd of=damaged.old bs=1 seek=5000 conv=notrunc status=none
  cp damaged.old damaged.result
  if win apatch edit.apatch.windows damaged.result damaged.result >/dev/null 2>&1; then
    fail "apatch.exe applied a patch to the wrong old file"
  fi
  same_file damaged.old damaged.result
}

make_key() {
  openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 30 -subj "/CN=Publisher Test" \
    2>/dev/null || fail "openssl could not make a test key"
}

check_packages() {
  make_inputs game game
  printf '%s\r\n' 'extract( "readme.txt", "{app}\\readme.txt" )' 'extract( "bin\\game.exe", "{app}\\bin\\game.exe" )' \
    'extract( "data\\level.dat", "{app}\\data\\level.dat" )' > install.bsc
  local how
  for how in lzma stored; do
    local options=(--script install.bsc --from game --segment 1 --jobs 2)
    [ "$how" = stored ] && options+=(--stored)
    "$linux_bpk" make "$how.linux.bpk" "${options[@]}" >/dev/null || fail "Linux bpk make ($how)"
    win bpk make "$how.windows.bpk" "${options[@]}" >/dev/null || fail "bpk.exe make ($how)"
    same_file "$how.linux.bpk" "$how.windows.bpk"
    # The same package under the same name lists the same.
    cp "$how.windows.bpk" "$how.bpk"
    "$linux_bpk" list "$how.bpk" > "$how.list.linux" || fail "Linux bpk list ($how)"
    win bpk list "$how.bpk" | without_cr > "$how.list.windows" || fail "bpk.exe list ($how)"
    same_file "$how.list.linux" "$how.list.windows"
    grep -q 'bin\\game.exe' "$how.list.windows" || fail "the listing misses bin\\game.exe"
    echo "same package and listing: $how"
  done

  make_key
  cp lzma.windows.bpk signed.bpk
  win bpk sign signed.bpk --key key.pem --release-version 1.2.3 >/dev/null || fail "bpk.exe sign"
  win bpk verify signed.bpk --cert cert.pem | without_cr > verify.windows || fail "bpk.exe verify of its signed package"
  "$linux_bpk" verify signed.bpk --cert cert.pem > verify.linux || fail "Linux bpk verify of bpk.exe's signed package"
  same_file verify.linux verify.windows
  grep -q "release 1.2.3" verify.windows || fail "verify does not name the release"
  # Another key's certificate does not pass.
  mv key.pem first_key.pem; mv cert.pem first_cert.pem
  make_key
  if win bpk verify signed.bpk --cert cert.pem >/dev/null 2>&1; then
    fail "bpk.exe verify passed a package signed by another key"
  fi
  echo "signed by bpk.exe, verified by both"

  win bpk extract signed.bpk out --cert first_cert.pem >/dev/null || fail "bpk.exe extract"
  local file
  for file in readme.txt bin/game.exe data/level.dat; do
    same_file "game/$file" "out/$file"
  done
  same_file install.bsc out/install_package.bsc
  [ "$(find out -type f | wc -l)" -eq 4 ] || fail "extract wrote other files"
  echo "extracted what was packed"
}

# The post-build steps on an updater executable, and a package's torrent.
check_other_commands() {
  local updater=$linux_build/updater/brennamor_updater
  [ -f "$updater" ] || fail "no Linux updater at $updater to write into"
  cp "$updater" updater.linux
  cp "$updater" updater.windows
  "$linux_bpk" fingerprint updater.linux "Build 2612" || fail "Linux bpk fingerprint"
  win bpk fingerprint updater.windows "Build 2612" || fail "bpk.exe fingerprint"
  "$linux_bpk" embed-certs updater.linux --store first_cert.pem || fail "Linux bpk embed-certs"
  win bpk embed-certs updater.windows --store first_cert.pem || fail "bpk.exe embed-certs"
  same_file updater.linux updater.windows
  cmp -s "$updater" updater.windows && fail "bpk.exe changed nothing in the updater"
  if win bpk fingerprint install.bsc "Build 1" >/dev/null 2>&1; then
    fail "bpk.exe fingerprinted a file that is no executable"
  fi
  "$linux_bpk" torrent stored.bpk --tracker http://127.0.0.1:1/announce >/dev/null || fail "Linux bpk torrent"
  mv stored.bpk.torrent stored.bpk.torrent.linux
  win bpk torrent stored.bpk --tracker http://127.0.0.1:1/announce >/dev/null || fail "bpk.exe torrent"
  # The same but for the creation date, in seconds: wine takes about one to start.
  local torrent
  for torrent in stored.bpk.torrent.linux stored.bpk.torrent; do
    grep -aq '13:creation datei[0-9]*e' "$torrent" || fail "$torrent has no creation date"
    perl -0pe 's/13:creation datei\d+e//' "$torrent" > "$torrent.undated"
  done
  same_file stored.bpk.torrent.linux.undated stored.bpk.torrent.undated
  echo "same fingerprint, embedded certificates and torrent"
  # A crash report that is not there is a failure, exit 1, from both.
  local linux_status=0 windows_status=0
  "$linux_bpk" symbolize missing.log >/dev/null 2>&1 || linux_status=$?
  win bpk symbolize missing.log >/dev/null 2>&1 || windows_status=$?
  [ "$linux_status" -eq 1 ] || fail "Linux bpk symbolize of a missing report exited with $linux_status, not 1"
  [ "$windows_status" -eq 1 ] || fail "bpk.exe symbolize of a missing report exited with $windows_status, not 1"
}

# Release scripts and reports name files, sizes, CRCs and patch choices;
# the packages themselves differ only in their signing date.
check_release() {
  make_inputs game v1
  cp -r v1 v2
  printf 'Read me, version two.\r\n' >> v2/readme.txt
  cp v2/bin/game.exe v2/bin/tool.exe
  # A few bytes changed in a large file: a patch is chosen for it.
  printf 'changed' | dd of=v2/data/level.dat bs=1 seek=1000 conv=notrunc status=none
  mkdir v2/maps
  cp v1/readme.txt v2/maps/notes.txt
  # Names outside the ANSI code page: one added in a new folder, one changed.
  mkdir "v2/café"
  printf 'non-ASCII: café 名前\r\n' > "v2/café/über 名前.txt"
  cp v1/data/level.dat "v1/data/Данные.dat"
  cp v1/data/level.dat "v2/data/Данные.dat"
  printf 'other' | dd of="v2/data/Данные.dat" bs=1 seek=5000 conv=notrunc status=none
  chmod 0644 v1/readme.txt v2/readme.txt v1/data/*.dat v2/data/*.dat v2/maps/notes.txt "v2/café"/*.txt
  chmod 0755 v1/bin/game.exe v2/bin/game.exe v2/bin/tool.exe
  make_key
  local options=(--name demo --new v2 --release-version 2.0 --key key.pem --old 1.0=v1 --jobs 1
                 --tracker http://127.0.0.1:1/announce --web-seed-base http://127.0.0.1:1/files/)
  "$linux_bpk" release "${options[@]}" --out out.linux > release.linux || fail "Linux bpk release"
  win bpk release "${options[@]}" --out out.windows | without_cr > release.windows || fail "bpk.exe release"
  local name
  same_file out.linux/release.conf out.windows/release.conf
  # The report is the same but for how long the weighing took.
  local took='s/weighed in [0-9.]* s$/weighed in (time) s/'
  sed "$took" out.linux/release.txt > report.linux
  sed "$took" out.windows/release.txt > report.windows
  same_file report.linux report.windows
  grep -Eq 'level.dat .*: (bspatch|rbspatch|apatch)' report.windows || fail "no patch was chosen for data/level.dat"
  grep -Fq '"{app}/café/über 名前.txt"' out.windows/scripts/demo-1.0-2.0.bsc || fail "the delta's script misses café/über 名前.txt"
  grep -Eq 'Данные.dat .*: (bspatch|rbspatch|apatch)' report.windows || fail "no patch was chosen for data/Данные.dat"
  (cd out.linux/scripts && find . -type f | sort) > scripts.linux
  (cd out.windows/scripts && find . -type f | sort) > scripts.windows
  same_file scripts.linux scripts.windows
  [ -s scripts.windows ] || fail "bpk.exe release wrote no scripts"
  while read -r name; do
    same_file "out.linux/scripts/$name" "out.windows/scripts/$name"
  done < scripts.windows
  for name in demo-1.0-2.0.bpk demo-2.0-full.bpk; do
    [ -f "out.windows/files/$name" ] && [ -f "out.windows/files/$name.torrent" ] || fail "no $name or its torrent"
    "$linux_bpk" verify "out.windows/files/$name" --cert cert.pem >/dev/null || fail "$name does not verify"
    (cd out.linux/files && "$linux_bpk" list "$name" | grep -v '^strong-signature block') > "$name.list.linux"
    (cd out.windows/files && "$linux_bpk" list "$name" | grep -v '^strong-signature block') > "$name.list.windows"
    same_file "$name.list.linux" "$name.list.windows"
  done
  echo "same release scripts, reports and package contents"
}

case $check in
  patches) check_patches ;;
  packages) check_packages; check_other_commands ;;
  release) check_release ;;
  *) fail "unknown check $check" ;;
esac
