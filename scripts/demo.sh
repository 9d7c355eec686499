#!/usr/bin/env bash
# The main job: a whole update on loopback. Sets up and builds the project, makes
# a small game at version 1.0 and a signed release 1.1 with the publisher's tool,
# serves it from the reference update server on 127.0.0.1, and runs the updater
# under the console launcher.
#   scripts/demo.sh            direct (HTTP) download
# Everything is made under build/demo and the server is stopped at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
build="${BRENNAMOR_BUILD_DIR:-$root/build}"
demo="$build/demo"
server="$root/tools/update_server/update_server.sh"

"$server" stop "$demo/server" >/dev/null 2>&1 || true
rm -rf "$demo"
mkdir -p "$demo"/{game/downloads,start-menu,desktop,documents,tmp,release/files,pki,content}

echo "== the installed game, version 1.0"
printf '1.0\n' >"$demo/game/version.txt"
printf '#!/bin/sh\necho uninstalling\n' >"$demo/game/uninstall.sh"
chmod +x "$demo/game/uninstall.sh"

echo "== the release 1.1, made and signed with bpk"
printf '1.1\n' >"$demo/content/version.txt"
head -c 4000000 /dev/urandom >"$demo/content/level1.dat"
seq 1 200000 >"$demo/content/readme.txt"
printf 'extract( "version.txt" )\r\nextract( "level1.dat" )\r\nextract( "readme.txt" )\r\n' >"$demo/content/install_package.bsc"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$demo/pki/publisher.key" -out "$demo/pki/publisher.pem" \
  -days 2 -subj "/CN=Brennamor Demo Publisher" >/dev/null 2>&1
"$build/tools/package_tool/bpk" make "$demo/release/files/brennamor-1.1.bpk" --script "$demo/content/install_package.bsc" \
  --from "$demo/content" --key "$demo/pki/publisher.key"
"$build/tools/package_tool/bpk" list "$demo/release/files/brennamor-1.1.bpk"
cat >"$demo/release/release.conf" <<CONF
latest_version=1.1
maintenance=no
http=files/brennamor-1.1.bpk
torrent=files/brennamor-1.1.bpk.torrent
CONF
port=$("$server" start "$demo/release" "$demo/server")
trap '"$server" stop "$demo/server" >/dev/null 2>&1 || true' EXIT
echo "== update server on 127.0.0.1:$port"

echo "== brennamor_launcher runs: update 1.0 http ..."
set +e
HOME="$demo" BRENNAMOR_UPDATER_OFFLINE_TEST=1 "$build/tools/launcher/brennamor_launcher" --plain -- update 1.0 http "$demo/game" "$demo/start-menu" \
  "$demo/desktop" "$demo/documents" "$demo/game/uninstall.sh" demo "$demo/tmp" "127.0.0.1:$port" 6881
code=$?
set -e
echo "== downloaded:"
ls -l "$demo/game/downloads/http"
cmp "$demo/game/downloads/http/brennamor-1.1.bpk" "$demo/release/files/brennamor-1.1.bpk" && echo "identical to the release"
echo "== the updater's log: $demo/documents/brennamor/brennamor_updater_demo.log"
exit $code
