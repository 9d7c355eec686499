#!/usr/bin/env bash
# The main job: a whole update on loopback. Sets up and builds the project,
# makes a game at version 1.0 and its signed release 1.1 with the publisher's
# tool, `bpk release`, from the two game folders (new files, patches chosen per
# file, one transaction moving every changed file into place), serves it from the
# reference update server on 127.0.0.1, and runs the updater under the console
# launcher: version check, download, signature, installation.
# Everything is made under build/demo and the server is stopped at the end.
#   scripts/demo.sh [--launcher console|python|csharp]   (the console launcher by default)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
launcher=console
if [ "${1:-}" = "--launcher" ]; then
  launcher=${2:-}
fi
case "$launcher" in
console | python | csharp) ;;
*) echo "usage: scripts/demo.sh [--launcher console|python|csharp]" >&2; exit 2 ;;
esac
"$root/scripts/setup.sh"
build="${BRENNAMOR_BUILD_DIR:-$root/build}"
demo="$build/demo"
server="$root/tools/update_server/update_server.sh"

"$server" stop "$demo/server" >/dev/null 2>&1 || true
echo "== making the game 1.0 and the release 1.1 (bpk release, a throw-away publisher PKI)"
BRENNAMOR_DEMO_USER=demo "$root/tools/release/make_demo_release.sh" "$build" "$demo"
mkdir -p "$demo"/{start-menu,desktop,documents,tmp}
game="$demo/game"

echo "== the installed game: version $(cat "$game/version.txt")"
echo "== what bpk release chose (release/release.txt):"
cat "$demo/release/release.txt"
"$build/tools/package_tool/bpk" list "$demo/release/files/brennamor-1.0-1.1.bpk"
echo "== the install script the delta package carries:"
tr -d '\r' <"$demo/release/scripts/brennamor-1.0-1.1.bsc"

port=$("$server" start "$demo/release" "$demo/server")
trap '"$server" stop "$demo/server" >/dev/null 2>&1 || true' EXIT
echo "== update server on 127.0.0.1:$port"

arguments=(update 1.0 http "$game" "$demo/start-menu" "$demo/desktop" "$demo/documents" "$game/uninstall.sh" demo
  "$demo/tmp" "127.0.0.1:$port" 6881)
set +e
case "$launcher" in
console)
  echo "== brennamor_launcher runs: update 1.0 http ..."
  HOME="$demo" BRENNAMOR_UPDATER_OFFLINE_TEST=1 "$build/tools/launcher/brennamor_launcher" --plain \
    --updater "$demo/bin/brennamor_updater" -- "${arguments[@]}"
  ;;
python)
  echo "== the Python launcher (libbrennamor_launcher through ctypes) runs: update 1.0 http ..."
  HOME="$demo" python3 "$root/tools/launcher/examples/python/launcher.py" --plain --answer no \
    --library "$build/tools/launcher/libbrennamor_launcher.so" --updater "$demo/bin/brennamor_updater" \
    --env BRENNAMOR_UPDATER_OFFLINE_TEST=1 -- "${arguments[@]}"
  ;;
csharp)
  echo "== the C# launcher (libbrennamor_launcher through P/Invoke, under Mono) runs: update 1.0 http ..."
  HOME="$demo" mono "$build/tools/launcher/brennamor_launcher_cs.exe" --plain --answer no \
    --updater "$demo/bin/brennamor_updater" --env BRENNAMOR_UPDATER_OFFLINE_TEST=1 -- "${arguments[@]}"
  ;;
esac
code=$?
set -e
echo "== the game now: version $(cat "$game/version.txt")"
# Names, kinds and permission bits (a program that lost its run bit would not start).
modes() { (cd "$1" && find . -path ./downloads -prune -o -printf '%P %y %m\n' | sort); }
if diff -r --exclude=downloads "$game" "$demo/expected" >/dev/null &&
   diff <(modes "$game") <(modes "$demo/expected") >/dev/null; then
  echo "== every file of the game folder equals the expected 1.1 tree, permission bits included"
else
  echo "== the game folder differs from the expected 1.1 tree:"
  diff -r --exclude=downloads -q "$game" "$demo/expected" || true
  diff <(modes "$game") <(modes "$demo/expected") || true
  code=1
fi
echo "== the updater's log: $demo/documents/brennamor/brennamor_updater_demo.log"
exit $code
