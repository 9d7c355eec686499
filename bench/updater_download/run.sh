#!/usr/bin/env bash
# The whole updater (update action, direct download, no launcher) fetching one
# file from the reference update server on 127.0.0.1, beside `curl -o` of the
# same file, alternating (updater, curl, updater, curl, ...) for several rounds.
# The version answer names an installer (.exe): the updater downloads it once,
# hands it on and ends with success, so nothing is installed and nothing is
# fetched twice. Both sides are timed as whole processes (wall clock, and user
# plus system CPU from /usr/bin/time); the updater's time includes its start,
# the version check and the end of the run. Prints the medians, the ratios
# curl/updater (above 1 the updater is faster, or uses less CPU) with their
# verdicts, and both sides' peak memory.
#   bench/updater_download/run.sh [size in MiB, default 1024] [rounds, default 5]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/lib/compare.sh"
. "$root/bench/lib/report.sh"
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
payload="$work/release/files/game-1.1.exe"
head -c "$((size_mib * 1048576))" /dev/urandom >"$payload"
printf 'latest_version=1.1\nhttp=files/game-1.1.exe\ntorrent=files/game-1.1.exe.torrent\n' >"$work/release/release.conf"
port=$("$root/tools/update_server/update_server.sh" start "$work/release" "$work/server")
url="http://127.0.0.1:$port/files/game-1.1.exe"
curl -s -o /dev/null "$url"  # page cache

# Runs a command under /usr/bin/time; prints "wall cpu peak_kib exit_code".
# The page cache is written back first, so that neither side's run pays for
# the other's file.
timed() {
  local start end code=0
  sync
  start=$(date +%s.%N)
  /usr/bin/time -f '%U %S %M' -o "$work/time.out" "$@" >/dev/null 2>&1 || code=$?
  end=$(date +%s.%N)
  awk -v s="$start" -v e="$end" -v c="$code" '{ printf "%.3f %.2f %d %d\n", e - s, $1 + $2, $3, c }' \
    <(tail -n 1 "$work/time.out")
}

# No launcher: the pipe name only carries the game name after its 29-character prefix.
pipe="/no-launcher/$(printf "%015d" 0)/brennamor"
updater_walls=() updater_cpus=() curl_walls=() curl_cpus=()
updater_peak=0
curl_peak=0
for round in $(seq 1 "$rounds"); do
  rm -rf "$work/game/downloads/http"
  read -r wall cpu peak code < <(HOME="$work" timed "$updater" update "$pipe" 1.0 http "$work/game" "$work" "$work" \
    "$work/documents" "$work/game/uninstall.sh" bench "$work" "127.0.0.1:$port" 6881 disable_pipe)
  # Exit code 0: the installer was downloaded once and handed on.
  [ "$code" -eq 0 ] || { echo "the updater ended with exit code $code" >&2; exit 1; }
  cmp -s "$work/game/downloads/http/game-1.1.exe" "$payload" ||
    { echo "the updater's file differs from the release" >&2; exit 1; }
  updater_walls+=("$wall") updater_cpus+=("$cpu")
  [ "$peak" -gt "$updater_peak" ] && updater_peak=$peak
  updater_line="updater $wall s, CPU $cpu s, peak $peak KiB"

  rm -f "$work/curl.out"
  read -r wall cpu peak code < <(timed curl -s -o "$work/curl.out" "$url")
  [ "$code" -eq 0 ] || { echo "curl ended with exit code $code" >&2; exit 1; }
  cmp -s "$work/curl.out" "$payload" || { echo "curl's file differs from the release" >&2; exit 1; }
  rm -f "$work/curl.out"
  curl_walls+=("$wall") curl_cpus+=("$cpu")
  [ "$peak" -gt "$curl_peak" ] && curl_peak=$peak
  echo "round $round: $updater_line; curl -o $wall s, CPU $cpu s, peak $peak KiB"
done

updater_wall=$(median "${updater_walls[@]}")
curl_wall=$(median "${curl_walls[@]}")
updater_cpu=$(median "${updater_cpus[@]}")
curl_cpu=$(median "${curl_cpus[@]}")
time_ratio=$(ratio "$curl_wall" "$updater_wall")
cpu_ratio=$(ratio "$curl_cpu" "$updater_cpu")
bytes=$((size_mib * 1048576))
echo "median of $rounds rounds, ${size_mib} MiB each:" \
  "updater $updater_wall s ($(awk -v b="$bytes" -v s="$updater_wall" 'BEGIN { printf "%.1f", b / s / 1e6 }') MB/s)," \
  "curl -o $curl_wall s ($(awk -v b="$bytes" -v s="$curl_wall" 'BEGIN { printf "%.1f", b / s / 1e6 }') MB/s)"
echo "time curl/updater $time_ratio $(target_verdict "$time_ratio" ">=" 1.00)"
echo "CPU: updater $updater_cpu s, curl -o $curl_cpu s; curl/updater $cpu_ratio $(target_verdict "$cpu_ratio" ">=" 1.00)"
echo "peak memory: updater $((updater_peak / 1024)) MiB, curl -o $((curl_peak / 1024)) MiB"
