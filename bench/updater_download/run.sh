#!/usr/bin/env bash
# The whole updater (update action, direct download, no launcher) fetching a
# package from the reference update server on 127.0.0.1, beside `curl -o` of the
# same file, alternating, for several rounds. Prints both throughputs, their
# ratio and the updater's peak memory. The updater's time includes its start,
# the version check and the end of the run.
#   bench/updater_download/run.sh [size in MiB, default 1024] [rounds, default 5]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/lib/compare.sh"
size_mib=${1:-1024}
rounds=${2:-5}
build=${BRENNAMOR_BUILD_DIR:-$root/build}
updater="$build/updater/brennamor_updater"
[ -x "$updater" ] || { echo "build $updater first" >&2; exit 1; }
command -v /usr/bin/time >/dev/null || { echo "needs /usr/bin/time (package time)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/updater_download_bench.XXXXXX")
cleanup() {
  "$root/tools/update_server/update_server.sh" stop "$work/server" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/release/files" "$work/game/downloads" "$work/documents"
touch "$work/game/uninstall.sh"
head -c "$((size_mib * 1048576))" /dev/urandom >"$work/release/files/game-1.1.bpk"
printf 'latest_version=1.1\nhttp=files/game-1.1.bpk\ntorrent=files/game-1.1.bpk.torrent\n' >"$work/release/release.conf"
port=$("$root/tools/update_server/update_server.sh" start "$work/release" "$work/server")
url="http://127.0.0.1:$port/files/game-1.1.bpk"
curl -s -o /dev/null "$url"  # page cache

bytes=$((size_mib * 1048576))
# No launcher: the pipe name only carries the game name after its 29-character prefix.
pipe="/no-launcher/$(printf "%015d" 0)/brennamor"
updater_rates=()
curl_rates=()
peak=0
for round in $(seq 1 "$rounds"); do
  curl_rate=$(curl_mb_per_s "$url" "$work/curl.out")

  rm -rf "$work/game/downloads/http"
  start=$(date +%s.%N)
  # The run ends with exit code 3 (failed): installing is not part of this benchmark.
  HOME="$work" /usr/bin/time -f '%M' -o "$work/time.out" "$updater" update "$pipe" 1.0 http "$work/game" \
    "$work" "$work" "$work/documents" "$work/game/uninstall.sh" bench "$work" "127.0.0.1:$port" 6881 disable_pipe \
    >/dev/null 2>&1 || true
  end=$(date +%s.%N)
  cmp -s "$work/game/downloads/http/game-1.1.bpk" "$work/release/files/game-1.1.bpk" ||
    { echo "the updater's file differs from the release" >&2; exit 1; }
  round_peak=$(tail -n 1 "$work/time.out")
  updater_rate=$(awk -v b="$bytes" -v s="$start" -v e="$end" 'BEGIN { printf "%.1f", b / (e - s) / 1e6 }')
  [ "$round_peak" -gt "$peak" ] && peak=$round_peak
  updater_rates+=("$updater_rate")
  curl_rates+=("$curl_rate")
  echo "round $round: updater $updater_rate MB/s, curl $curl_rate MB/s, updater peak ${round_peak} KiB"
done

updater_median=$(median "${updater_rates[@]}")
curl_median=$(median "${curl_rates[@]}")
ratio=$(ratio "$updater_median" "$curl_median")
echo "median of $rounds rounds, ${size_mib} MiB each: updater $updater_median MB/s, curl -o $curl_median MB/s, ratio $ratio; updater peak memory $((peak / 1024)) MiB"
