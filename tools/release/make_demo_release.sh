#!/usr/bin/env bash
# Makes a small game at version 1.0 and its release 1.1, the way a publisher
# would with our tools, for the demo and the install tests:
#   make_demo_release.sh BUILD OUT
# BUILD is the build tree (tools and updater), OUT a new folder that receives:
#   pki/          a throw-away root, intermediate and code-signing leaf
#   bin/          the updater and apatch, with that PKI's store embedded and the
#                 policy that every package carries a valid strong-signature block
#   lax/          the same without that policy (packages made before the block install)
#   game/         the installed game, version 1.0
#   new/          the publisher's folder of version 1.1
#   expected/     what game/ must hold after the update to 1.1
#   release/      what `bpk release` made for the update server: release.conf, release.txt,
#                 files/brennamor-1.0-1.1.bpk (the delta), files/brennamor-1.1-full.bpk,
#                 their .torrent files, and scripts/ (the packages' install scripts)
#   other.bpk     the delta signed with a key the updater does not trust
#   unstrong.bpk  the delta signed the old way: without its strong-signature block
# The release changes three files (patched), adds and replaces others.
set -euo pipefail
build=$(cd "$1" && pwd)
out=$2
root=$(cd "$(dirname "$0")/../.." && pwd)
bpk="$build/tools/package_tool/bpk"
subject=${BRENNAMOR_PUBLISHER_SUBJECT:-updater.brennamor.example}

rm -rf "$out"
mkdir -p "$out"/{pki,bin,lax,game/bin,game/data}
out=$(cd "$out" && pwd)

# Deterministic pseudo-random bytes: NAME SIZE SEED
noise() { python3 -c "import random,sys; r=random.Random($3); sys.stdout.buffer.write(r.randbytes($2))" >"$1"; }

"$root/tests/unit/crypt/make_test_pki.sh" "$out/pki" "$subject" >/dev/null
cp "$build/updater/brennamor_updater" "$build/updater/apatch" "$out/bin/"
cp "$build/updater/brennamor_updater" "$build/updater/apatch" "$out/lax/"
"$bpk" embed-certs "$out/bin/brennamor_updater" --store "$out/pki/store_good.p7b" --root "$out/pki/root.pem" \
  --require-strong-signature >/dev/null
"$bpk" embed-certs "$out/lax/brennamor_updater" --store "$out/pki/store_good.p7b" --root "$out/pki/root.pem" >/dev/null

# ---- version 1.0, as installed
game=$out/game
printf '1.0\n' >"$game/version.txt"
printf 'Brennamor 1.0\r\nThe first release.\r\n' >"$game/readme.txt"
cp "$build/tools/package_tool/bpk" "$game/bin/engine"
noise "$game/data/level1.dat" 3000000 1
noise "$game/data/music.dat" 1000000 2
printf '#!/bin/sh\necho uninstalling\n' >"$game/uninstall.sh"
chmod +x "$game/uninstall.sh"

# ---- version 1.1, on the publisher's machine: the whole new game folder
new=$out/new
cp -a "$game" "$new"
printf '1.1\n' >"$new/version.txt"
printf 'Brennamor 1.1\r\nNew: the second level.\r\n' >"$new/readme.txt"
noise "$new/data/level2.dat" 2000000 3
cp "$build/tools/bpatch/bpatch" "$new/bin/engine"
python3 - "$new/data/level1.dat" <<'PY'
import sys
data = bytearray(open(sys.argv[1], 'rb').read())
for offset in (1000, 1500000, 2999000):   # a few edits, a grown tail
    data[offset:offset + 700] = bytes(700)
data += b'1.1 level data' * 1000
open(sys.argv[1], 'wb').write(data)
PY
python3 - "$new/data/music.dat" <<'PY'
import sys
data = bytearray(open(sys.argv[1], 'rb').read())
data[400000:400000] = b'new bridge section ' * 500
open(sys.argv[1], 'wb').write(data)
PY

# The release: what changed is found, patched or packed, checked and moved into
# place in one transaction; the update server's release.conf names the packages.
"$bpk" release --name brennamor --new "$new" --release-version 1.1 --old 1.0="$game" \
  --key "$out/pki/good.key" --out "$out/release" >/dev/null
# Installed, the game has the updater's download folder (bpk release refuses a
# folder that holds one, so it comes after the release).
mkdir "$game/downloads"
cp "$out/release/files/brennamor-1.0-1.1.bpk" "$out/other.bpk"
"$bpk" sign "$out/other.bpk" --key "$out/pki/other.key" --release-version 1.1 >/dev/null
# The old way: the files header's signature alone. The block is taken out
# again (340 bytes before the files header), as an older bpk would have left it.
python3 - "$out/release/files/brennamor-1.0-1.1.bpk" "$out/unstrong.bpk" <<'PY'
import struct, sys
data = bytearray(open(sys.argv[1], 'rb').read())
offset = struct.unpack_from('<Q', data, 4)[0]
assert data[offset - 340:offset - 332] == b'BPKSTRNG'
del data[offset - 340:offset]
struct.pack_into('<Q', data, 4, offset - 340)
open(sys.argv[2], 'wb').write(data)
PY

# ---- what the game's folder holds after the update
cp -a "$new" "$out/expected"
mkdir "$out/expected/downloads"
