#!/usr/bin/env bash
# An example launcher on libbrennamor_launcher (tools/launcher/examples: the
# Python one, or the C# one under Mono) on the demo's release, as a player
# would use it: a Ctrl-C at half the download ends the run aborted (state 15)
# with what was downloaded kept for the next run; the next run resumes and
# updates the game from 1.0 to 1.1, every file and permission bit as expected.
#   example_launcher_test.sh BUILD_DIR python|csharp
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
build=$(cd "$1" && pwd)
language=$2
case "$language" in
python) launcher=(python3 "$root/tools/launcher/examples/python/launcher.py"
                  --library "$build/tools/launcher/libbrennamor_launcher.so") ;;
csharp) [ -f "$build/tools/launcher/brennamor_launcher_cs.exe" ] || { echo "FAIL: the C# launcher was not built (mcs)" >&2; exit 1; }
        launcher=(mono "$build/tools/launcher/brennamor_launcher_cs.exe") ;;
*) echo "usage: example_launcher_test.sh BUILD_DIR python|csharp" >&2; exit 2 ;;
esac
server="$root/tools/update_server/update_server.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/brennamor-$language-launcher.XXXXXX")
launcher_pid=
cleanup() {
  [ -n "$launcher_pid" ] && kill "$launcher_pid" 2>/dev/null
  "$server" stop "$work/server" >/dev/null 2>&1 || true
  "$server" stop "$work/server2" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; [ -f "$work/out" ] && tail -20 "$work/out" >&2; exit 1; }

BRENNAMOR_DEMO_USER=demo "$root/tools/release/make_demo_release.sh" "$build" "$work/demo" >"$work/make.log" 2>&1 ||
  { cat "$work/make.log" >&2; fail "the demo's release was not made"; }
demo=$work/demo
game=$demo/game
mkdir -p "$demo"/{start-menu,desktop,documents,tmp}
# Called in a subshell, which becomes the launcher: its pid is the launcher's.
run_launcher() {
  HOME="$demo" exec "${launcher[@]}" --plain --answer no --updater "$demo/bin/brennamor_updater" \
    --env BRENNAMOR_UPDATER_OFFLINE_TEST=1 -- update 1.0 http "$game" "$demo/start-menu" "$demo/desktop" \
    "$demo/documents" "$game/uninstall.sh" demo "$demo/tmp" "127.0.0.1:$port" 6881
}

# Slowly served, so that half the download is there to be seen.
printf "\nrate_limit=400k\n" >>"$demo/release/release.conf"
port=$("$server" start "$demo/release" "$work/server")
(run_launcher) >"$work/out" 2>&1 &
launcher_pid=$!
for _ in $(seq 600); do
  grep -qE '^progress ([5-9][0-9])%' "$work/out" && break
  kill -0 "$launcher_pid" 2>/dev/null || fail "the launcher ended before half the download"
  sleep 0.1
done
grep -qE '^progress ([5-9][0-9])%' "$work/out" || fail "the download never reached half"
kill -INT "$launcher_pid"
code=0
wait "$launcher_pid" || code=$?
launcher_pid=
grep -q '^state 15: aborted' "$work/out" || fail "the abort did not end in state 15"
grep -q '^state 17' "$work/out" && fail "installed after the abort"
[ "$code" -eq 0 ] || fail "exit code $code after the abort"
[ "$(cat "$game/version.txt")" = "1.0" ] || fail "the game changed"
partial=$(find "$game/downloads" -name '*.bpk' -size +0 | head -1)
[ -n "$partial" ] && [ -f "$partial.fastresume" ] || fail "no download kept to resume ($(ls -R "$game/downloads" 2>&1))"
kept=$(stat -c %s "$partial")
echo "aborted at half the download: $kept bytes kept in $partial"

# A second server, at full speed.
"$server" stop "$work/server" >/dev/null
sed -i '/^rate_limit=/d' "$demo/release/release.conf"
port=$("$server" start "$demo/release" "$work/server2")
code=0
(run_launcher) >"$work/out" 2>&1 || code=$?
[ "$code" -eq 0 ] || fail "exit code $code"
grep -q '^state 17: installed' "$work/out" || fail "not installed"
# The rest came from where the first run stopped: the server sent a range.
grep -q '" 206 ' "$work/server2/access.log" || fail "the second run fetched the package whole"
modes() { (cd "$1" && find . -path ./downloads -prune -o -printf '%P %y %m\n' | sort); }
diff -r --exclude=downloads "$game" "$demo/expected" >/dev/null || fail "the game differs from the 1.1 tree"
diff <(modes "$game") <(modes "$demo/expected") >/dev/null || fail "permission bits differ from the 1.1 tree"
echo "PASS: aborted at half with the download kept, then updated to 1.1 (tree and modes checked)"
