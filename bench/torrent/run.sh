#!/usr/bin/env bash
# A package from one loopback seeder (bare libtorrent) through opentracker on
# 127.0.0.1, downloaded in the same run by the updater (update action, torrent
# download, through the console launcher), by aria2c and by bare libtorrent (Debian's
# python3-libtorrent), for several rounds; all of it twice, first from a seeder
# that takes TCP only (as aria2c and many other clients), then from one that
# takes uTP too. Prints each one's throughput and first-byte time, the updater's
# ratios to the other two and its peak memory. The updater's time runs from its
# start to its exit, so it includes the version check, the .torrent fetch, the
# resume data save and the session's stop. The first-byte time runs from a
# downloader's start to the seeder's first payload byte to it (the seeder
# reports it, so it is measured alike for all three). The package is random
# bytes: its installation fails at once, and the launcher answers no to the
# question whether to download it again.
#   bench/torrent/run.sh [size in MiB, default 1024] [rounds, default 3]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/lib/compare.sh"
. "$root/bench/lib/report.sh"
size_mib=${1:-1024}
rounds=${2:-3}
build=${BRENNAMOR_BUILD_DIR:-$root/build}
updater="$build/updater/brennamor_updater"
launcher="$build/tools/launcher/brennamor_launcher"
bpk="$build/tools/package_tool/bpk"
peer="/usr/bin/python3 $root/bench/torrent/lt_peer.py"
[ -x "$updater" ] && [ -x "$bpk" ] && [ -x "$launcher" ] || { echo "build the project first" >&2; exit 1; }
for tool in /usr/bin/time /usr/bin/opentracker /usr/bin/aria2c; do
  [ -x "$tool" ] || { echo "needs $tool (scripts/apt-packages.txt)" >&2; exit 1; }
done
/usr/bin/python3 -c 'import libtorrent' 2>/dev/null || { echo "needs python3-libtorrent" >&2; exit 1; }
export BRENNAMOR_UPDATER_OFFLINE_TEST=1

free_port() { /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

work=$(mktemp -d "${TMPDIR:-/tmp}/torrent_bench.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  "$root/tools/update_server/update_server.sh" stop "$work/server" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
mkdir -p "$work/release/files" "$work/game/downloads" "$work/documents" "$work/tracker"
touch "$work/game/uninstall.sh"
package="$work/release/files/game-1.1.bpk"
head -c "$((size_mib * 1048576))" /dev/urandom >"$package"

# One tracker and one seeder for each transport: the second run's tracker
# never names the first run's seeder, which is gone by then. The .torrent
# names the tracker outside its info dictionary: the info-hash is the same.
# Sets tracker and seeder to their pids.
start_seeder() {
  local tracker_port
  tracker_port=$(free_port)
  "$bpk" torrent "$package" --tracker "http://127.0.0.1:$tracker_port/announce" >/dev/null
  hash=$(/usr/bin/python3 -c 'import sys, libtorrent as lt; print(lt.torrent_info(sys.argv[1]).info_hash())' "$package.torrent")
  # Debian's opentracker serves whitelisted hashes only, chroots into its folder and runs as nobody.
  mkdir -p "$work/tracker"
  echo "$hash" >"$work/tracker/whitelist"
  chmod 755 "$work" "$work/tracker"
  chmod 644 "$work/tracker/whitelist"
  /usr/bin/opentracker -i 127.0.0.1 -p "$tracker_port" -P "$tracker_port" -d "$work/tracker" -w whitelist -u nobody \
    >/dev/null 2>&1 &
  tracker=$!
  pids+=("$tracker")
  : >"$work/seeder.out"
  $peer seed "$package.torrent" "$work/release/files" "$(free_port)" "$1" >"$work/seeder.out" &
  seeder=$!
  pids+=("$seeder")
  until grep -q ready "$work/seeder.out"; do sleep 0.2; done
  sleep 1  # the seeder's first announce
}
stop_seeder() {
  kill "$seeder" "$tracker" 2>/dev/null || true
  wait "$seeder" "$tracker" 2>/dev/null || true
}

# Seconds from $1 (a wall clock time) to the seeder's first payload byte to
# the downloader started then, and the transport it went over.
first_byte_after() {
  awk -v s="$1" '$1 == "upload" && $2 >= s { printf "%.3f %s\n", $2 - s, $3; found = 1; exit }
    END { if (!found) print "n/a n/a" }' "$work/seeder.out"
}

printf 'latest_version=1.1\nhttp=files/game-1.1.bpk\ntorrent=files/game-1.1.bpk.torrent\n' >"$work/release/release.conf"
port=$("$root/tools/update_server/update_server.sh" start "$work/release" "$work/server")
cat "$package" >/dev/null  # page cache

bytes=$((size_mib * 1048576))
rate() { awk -v b="$bytes" -v s="$1" 'BEGIN { printf "%.1f", b / s / 1e6 }'; }
minus() { awk -v a="$1" -v b="$2" 'BEGIN { print a - b }'; }
peak=0
anon_peak=0
# One transport's rounds: the seeder takes $1 (tcp or utp).
run_rounds() {
  local transport=$1 round start end run round_anon round_peak kib pid
  local updater_rate aria2_rate lt_rate lt_seconds lt_own_first updater_first aria2_first lt_first
  local updater_via aria2_via lt_via
  local -a updater_rates=() aria2_rates=() lt_rates=() updater_firsts=() aria2_firsts=() lt_firsts=()
  start_seeder "$transport"
  for round in $(seq 1 "$rounds"); do
    rm -rf "$work/game/downloads/torrent" "$work/aria2" "$work/lt"
    mkdir -p "$work/aria2" "$work/lt"

    start=$(date +%s.%N)
    # /usr/bin/time's peak counts the package's pages that libtorrent maps; the
    # anonymous part (heap and stacks) is sampled from /proc beside it.
    HOME="$work" /usr/bin/time -f '%M' -o "$work/time.out" "$launcher" --updater "$updater" --game bench \
      --answer no --plain -- update 1.0 torrent "$work/game" "$work" "$work" "$work/documents" \
      "$work/game/uninstall.sh" bench "$work" "127.0.0.1:$port" "$(free_port)" >/dev/null 2>&1 &
    run=$!
    round_anon=0
    while kill -0 "$run" 2>/dev/null; do
      for pid in $(pgrep -P "$(pgrep -P "$run" | head -n 1)" 2>/dev/null); do
        kib=$(awk '/^RssAnon:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || true)
        [ -n "$kib" ] && [ "$kib" -gt "$round_anon" ] && round_anon=$kib
      done
      sleep 0.1
    done
    wait "$run" || true
    end=$(date +%s.%N)
    cmp -s "$work/game/downloads/torrent/game-1.1.bpk" "$package" ||
      { echo "the updater's file differs from the release" >&2; exit 1; }
    updater_rate=$(rate "$(minus "$end" "$start")")
    read -r updater_first updater_via < <(first_byte_after "$start")
    round_peak=$(tail -n 1 "$work/time.out")
    [ "$round_peak" -gt "$peak" ] && peak=$round_peak
    [ "$round_anon" -gt "$anon_peak" ] && anon_peak=$round_anon

    start=$(date +%s.%N)
    /usr/bin/aria2c --quiet=true --enable-dht=false --enable-dht6=false --bt-enable-lpd=false \
      --enable-peer-exchange=false --interface=127.0.0.1 --listen-port="$(free_port)" --seed-time=0 \
      --file-allocation=none --bt-tracker-interval=1 -d "$work/aria2" "$package.torrent"
    end=$(date +%s.%N)
    cmp -s "$work/aria2/game-1.1.bpk" "$package" || { echo "aria2c's file differs from the release" >&2; exit 1; }
    aria2_rate=$(rate "$(minus "$end" "$start")")
    read -r aria2_first aria2_via < <(first_byte_after "$start")

    start=$(date +%s.%N)
    read -r lt_seconds lt_own_first < <($peer download "$package.torrent" "$work/lt" "$(free_port)")
    cmp -s "$work/lt/game-1.1.bpk" "$package" || { echo "libtorrent's file differs from the release" >&2; exit 1; }
    lt_rate=$(rate "$lt_seconds")
    read -r lt_first lt_via < <(first_byte_after "$start")

    updater_rates+=("$updater_rate")
    aria2_rates+=("$aria2_rate")
    lt_rates+=("$lt_rate")
    updater_firsts+=("$updater_first")
    aria2_firsts+=("$aria2_first")
    lt_firsts+=("$lt_first")
    echo "$transport seeder, round $round: updater $updater_rate MB/s (first byte after $updater_first s, $updater_via)," \
      "aria2c $aria2_rate MB/s ($aria2_first s, $aria2_via), bare libtorrent $lt_rate MB/s ($lt_first s, $lt_via;" \
      "its own count $lt_own_first s), updater peak ${round_peak} KiB, of it anonymous ${round_anon} KiB"
  done
  stop_seeder

  local updater_median aria2_median lt_median
  updater_median=$(median "${updater_rates[@]}")
  aria2_median=$(median "${aria2_rates[@]}")
  lt_median=$(median "${lt_rates[@]}")
  echo "$transport seeder, median of $rounds rounds, ${size_mib} MiB each: updater $updater_median MB/s," \
    "aria2c $aria2_median MB/s, bare libtorrent $lt_median MB/s; updater/libtorrent" \
    "$(ratio "$updater_median" "$lt_median"), updater/aria2c $(ratio "$updater_median" "$aria2_median")" \
    "$(target_verdict "$(ratio "$updater_median" "$aria2_median")" ">=" 1.00)"
  echo "$transport seeder, median first byte: updater $(median "${updater_firsts[@]}") s (from its start: version" \
    "check and .torrent included), aria2c $(median "${aria2_firsts[@]}") s, bare libtorrent" \
    "$(median "${lt_firsts[@]}") s (it tries uTP first)"
}

run_rounds tcp
run_rounds utp
echo "updater peak memory $((peak / 1024)) MiB (mapped package pages included), anonymous $((anon_peak / 1024)) MiB"
