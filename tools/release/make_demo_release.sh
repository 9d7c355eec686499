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
#   expected/     what game/ must hold after the update to 1.1
#   content/      the release's files, the patches and the install script
#   release/      the update server's folder: release.conf, files/brennamor-1.1.bpk
#   other.bpk     the same release signed with a key the updater does not trust
#   unstrong.bpk  the release signed the old way: without its strong-signature block
# The release patches three files (bspatch, rbspatch, apatch), adds and replaces
# files, runs shell commands and moves every new file into place in one transaction.
set -euo pipefail
build=$(cd "$1" && pwd)
out=$2
root=$(cd "$(dirname "$0")/../.." && pwd)
bpk="$build/tools/package_tool/bpk"
bpatch="$build/tools/bpatch/bpatch"
subject=${BRENNAMOR_PUBLISHER_SUBJECT:-updater.brennamor.example}

rm -rf "$out"
mkdir -p "$out"/{pki,bin,lax,game/bin,game/data,game/downloads,content,release/files}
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

# ---- version 1.1, on the publisher's machine
content=$out/content
mkdir -p "$content/new"
printf '1.1\n' >"$content/version.txt"
printf 'Brennamor 1.1\r\nNew: the second level.\r\n' >"$content/readme.txt"
noise "$content/level2.dat" 2000000 3
cp "$build/tools/bpatch/bpatch" "$content/new/engine"
python3 - "$game/data/level1.dat" "$content/new/level1.dat" <<'PY'
import sys
data = bytearray(open(sys.argv[1], 'rb').read())
for offset in (1000, 1500000, 2999000):   # a few edits, a grown tail
    data[offset:offset + 700] = bytes(700)
data += b'1.1 level data' * 1000
open(sys.argv[2], 'wb').write(data)
PY
python3 - "$game/data/music.dat" "$content/new/music.dat" <<'PY'
import sys
data = bytearray(open(sys.argv[1], 'rb').read())
data[400000:400000] = b'new bridge section ' * 500
open(sys.argv[2], 'wb').write(data)
PY
"$bpatch" make bspatch "$game/bin/engine" "$content/new/engine" "$content/engine.bspatch"
"$bpatch" make rbspatch "$game/data/level1.dat" "$content/new/level1.dat" "$content/level1.rbspatch"
"$bpatch" make apatch "$game/data/music.dat" "$content/new/music.dat" "$content/music.apatch"

# The install script: files arrive in {tmp}, patches write there too, and one
# transaction moves everything into the game's folder.
stage='{tmp}/brennamor-1.1'
{
  printf 'cmd( "mkdir -p \\"%s\\"" )\r\n' "$stage"
  for name in version.txt readme.txt level2.dat engine.bspatch level1.rbspatch music.apatch; do
    printf 'extract( "%s", "%s/%s" )\r\n' "$name" "$stage" "$name"
  done
  printf 'patched( "bspatch", "{app}/bin/engine", "%s/engine.bspatch", "%s/engine", "new/engine" )\r\n' "$stage" "$stage"
  printf 'patched( "rbspatch", "{app}/data/level1.dat", "%s/level1.rbspatch", "%s/level1.dat", "new/level1.dat", 0.5 )\r\n' "$stage" "$stage"
  printf 'patched( "mspatch", "{app}/data/music.dat", "%s/music.apatch", "%s/music.dat", "new/music.dat" )\r\n' "$stage" "$stage"
  printf 'cmd( "echo \\"installed for {username}\\" > \\"%s/install.log\\"" )\r\n' "$stage"
  printf 'start_transaction( "update" )\r\n'
  for pair in version.txt:version.txt readme.txt:readme.txt level2.dat:data/level2.dat engine:bin/engine \
              level1.dat:data/level1.dat music.dat:data/music.dat install.log:install.log; do
    printf 'move_transacted( "update", "%s/%s", "{app}/%s" )\r\n' "$stage" "${pair%%:*}" "${pair#*:}"
  done
  printf 'commit_transaction( "update" )\r\n'
  printf 'cmd( "rm -rf \\"%s\\"" )' "$stage"
} >"$content/install_package.bsc"

"$bpk" make "$out/release/files/brennamor-1.1.bpk" --script "$content/install_package.bsc" --from "$content" \
  --key "$out/pki/good.key" --release-version 1.1 >/dev/null
"$bpk" make "$out/other.bpk" --script "$content/install_package.bsc" --from "$content" \
  --key "$out/pki/other.key" --release-version 1.1 >/dev/null
# The old way: the files header's signature alone. The block is taken out
# again (340 bytes before the files header), as an older bpk would have left it.
python3 - "$out/release/files/brennamor-1.1.bpk" "$out/unstrong.bpk" <<'PY'
import struct, sys
data = bytearray(open(sys.argv[1], 'rb').read())
offset = struct.unpack_from('<Q', data, 4)[0]
assert data[offset - 340:offset - 332] == b'BPKSTRNG'
del data[offset - 340:offset]
struct.pack_into('<Q', data, 4, offset - 340)
open(sys.argv[2], 'wb').write(data)
PY
cat >"$out/release/release.conf" <<CONF
latest_version=1.1
maintenance=no
http=files/brennamor-1.1.bpk
torrent=files/brennamor-1.1.bpk.torrent
CONF

# ---- what the game's folder holds after the update
cp -a "$game" "$out/expected"
cp "$content/version.txt" "$content/readme.txt" "$out/expected/"
cp "$content/level2.dat" "$content/new/level1.dat" "$content/new/music.dat" "$out/expected/data/"
cp "$content/new/engine" "$out/expected/bin/engine"
printf 'installed for %s\n' "${BRENNAMOR_DEMO_USER:-demo}" >"$out/expected/install.log"
