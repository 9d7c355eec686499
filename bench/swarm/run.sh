#!/usr/bin/env bash
# Swarms of updaters fetching one release at the same time: N updaters (update
# action, through the console launcher) download one package, first over
# BitTorrent with the update server (nginx) as the torrent's only web seed and
# opentracker as its tracker, then, for comparison, all N over direct HTTP; for
# each N of a list. The server's output is capped (tc), the peers' traffic
# between each other is not: the updaters should take most of the bytes from
# each other, leaving the server for the pieces no peer has yet. Prints, for
# each run, how many finished, whether every downloaded file is the package, the
# server's share of all bytes downloaded, the time until the last one finished
# and the peak anonymous memory of any updater, beside the targets, and at the
# end one line for each N.
#
# Everything runs in a network namespace of its own (all servers on 127.0.0.1
# there). Each launcher with its updater runs in a PID namespace of its own, so
# that the end of the launcher's unshare takes its updater with it. The updaters
# do not hold each other up: each has a game folder of its own, and only
# another updater holding that folder's downloads lock would make one wait. The
# launchers stay (--stay) after their updater's final state, so an updater that
# has finished keeps seeding to the others, as it does while a player's launcher
# stays open. The package is random bytes: its installation fails at once and
# the launcher answers no; the download is what is measured.
#
# Root only (ip netns, tc, unshare).
#   bench/swarm/run.sh [size in MiB, default 64] [updater counts, default "4 8 16 32"]
# Environment: SWARM_SERVER_MIB_S (the server's cap in MiB/s, default 16),
# SWARM_TIMEOUT (seconds a run may take, default 600), SWARM_HTTP=no (the torrent
# runs alone, when comparing torrent settings), SWARM_BASELINE_BUILD (another
# build folder, such as one of the main branch: its updater runs each torrent
# swarm too, beside this one's), BRENNAMOR_BUILD_DIR.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
size_mib=${1:-64}
counts=${2:-4 8 16 32}
baseline_build=${SWARM_BASELINE_BUILD:-}
server_mib_s=${SWARM_SERVER_MIB_S:-16}
run_timeout=${SWARM_TIMEOUT:-600}
build=${BRENNAMOR_BUILD_DIR:-$root/build}
updater="$build/updater/brennamor_updater"
launcher="$build/tools/launcher/brennamor_launcher"
bpk="$build/tools/package_tool/bpk"
for value in "$size_mib" $counts "$server_mib_s" "$run_timeout"; do
  case "$value" in '' | *[!0-9]* | 0) echo "sizes, counts, rates and timeouts are positive whole numbers" >&2; exit 2 ;; esac
done
for count in $counts; do [ "$count" -le 200 ] || { echo "at most 200 updaters" >&2; exit 2; }; done
[ "$(id -u)" -eq 0 ] || { echo "run as root: the benchmark makes a network namespace and shapes its traffic" >&2; exit 1; }
[ -x "$updater" ] && [ -x "$bpk" ] && [ -x "$launcher" ] || { echo "build the project first" >&2; exit 1; }
[ -z "$baseline_build" ] || [ -x "$baseline_build/updater/brennamor_updater" ] ||
  { echo "no updater in $baseline_build" >&2; exit 1; }
for tool in /usr/sbin/ip /usr/sbin/tc /usr/bin/unshare /usr/bin/opentracker /usr/sbin/nginx; do
  [ -x "$tool" ] || { echo "needs $tool (scripts/apt-packages.txt)" >&2; exit 1; }
done
/usr/bin/python3 -c 'import libtorrent' 2>/dev/null || { echo "needs python3-libtorrent" >&2; exit 1; }
# The updaters' sessions stay on loopback: no DHT, local discovery, UPnP or NAT-PMP.
export BRENNAMOR_UPDATER_OFFLINE_TEST=1

# Fixed ports: nothing else listens in a namespace of our own.
server_port=8080
tracker_port=6969
first_peer_port=7001

ns="brennamor-swarm-$$"
work=$(mktemp -d "${TMPDIR:-/tmp}/swarm_bench.XXXXXX")
launched=()
cleanup() {
  local pid
  set +e
  # Every process of the benchmark (launchers, updaters, nginx, opentracker) runs
  # in the namespace: ending them all ends nothing of anyone else's.
  if ip netns list 2>/dev/null | grep -qw "^$ns"; then
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
    for pid in "${launched[@]}"; do wait "$pid" 2>/dev/null; done
    ip netns delete "$ns" 2>/dev/null  # with it its loopback and the tc rules on it
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

in_ns() { ip netns exec "$ns" "$@"; }
now() { echo "$EPOCHREALTIME"; }
minus() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", a - b }'; }
fail() { echo "swarm: $*" >&2; exit 1; }

ip netns add "$ns"
in_ns ip link set lo up

mkdir -p "$work/release/files" "$work/tracker"
package="$work/release/files/game-1.1.bpk"
head -c "$((size_mib * 1048576))" /dev/urandom >"$package"
package_url="http://127.0.0.1:$server_port/files/game-1.1.bpk"
"$bpk" torrent "$package" --tracker "http://127.0.0.1:$tracker_port/announce" --web-seed "$package_url" >/dev/null
read -r hash piece_kib < <(/usr/bin/python3 -c '
import sys, libtorrent as lt
info = lt.torrent_info(sys.argv[1])
print(info.info_hash(), info.piece_length() // 1024)' "$package.torrent")
printf 'latest_version=1.1\nhttp=files/game-1.1.bpk\ntorrent=files/game-1.1.bpk.torrent\n' >"$work/release/release.conf"

# Debian's opentracker serves whitelisted hashes only, chroots into its folder and runs as nobody.
echo "$hash" >"$work/tracker/whitelist"
chmod 755 "$work" "$work/tracker"
chmod 644 "$work/tracker/whitelist"
in_ns /usr/bin/opentracker -i 127.0.0.1 -p "$tracker_port" -P "$tracker_port" -d "$work/tracker" -w whitelist \
  -u nobody >/dev/null 2>&1 &
launched+=($!)

# The server's output is capped: HTB sends what the filter puts in class 1:1
# (TCP from nginx's port) at the cap, and everything else, the peers' traffic
# among it, straight through (no default class).
rate_bit=$((server_mib_s * 1048576 * 8))
in_ns tc qdisc add dev lo root handle 1: htb
in_ns tc class add dev lo parent 1: classid 1:1 htb rate "${rate_bit}bit" ceil "${rate_bit}bit" \
  quantum 65536
in_ns tc filter add dev lo parent 1: protocol ip prio 1 u32 match ip protocol 6 0xff match ip sport "$server_port" 0xffff \
  flowid 1:1

# The bytes that left the server in class 1:1, IP and TCP headers included.
shaped_bytes() { in_ns tc -s class show dev lo classid 1:1 | awk '/Sent/ { print $2; exit }'; }

# A line of the launcher's output, prefixed with the time it was read.
stamp() { local line; while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done; }

# Raises run_anon to the RssAnon (KiB) of process $1 if larger; read without a
# fork, so that sampling 16 updaters four times a second costs little.
sample_anon() {
  local key value rest
  while read -r key value rest; do
    [ "$key" = RssAnon: ] || continue
    [ "$value" -gt "$run_anon" ] && run_anon=$value
    return 0
  done <"/proc/$1/status" 2>/dev/null || true
}

# One run: all $count updaters with the download type $1, the updater $2. Sets the run_* results.
run_swarm() {
  local type=$1 run_updater=$2 i dir pid start spread finished broken line signal_round
  local -a launchers=() inits=() updaters=() done_at=()
  rm -rf "$work/server" "$work/u"
  in_ns "$root/tools/update_server/update_server.sh" start "$work/release" "$work/server" "$server_port" >/dev/null
  cat "$package" >/dev/null  # page cache
  local shaped_before
  shaped_before=$(shaped_bytes)
  for i in $(seq 1 "$count"); do
    dir="$work/u/$i"
    mkdir -p "$dir/game/downloads" "$dir/documents" "$dir/tmp" "$dir/home"
    touch "$dir/game/uninstall.sh"
  done

  start=$(now)
  for i in $(seq 1 "$count"); do
    dir="$work/u/$i"
    # ip execs unshare, so $! is unshare's pid; its child, the launcher, is pid 1
    # of the new PID namespace and the updater's parent, and ends (and with it
    # the namespace) when unshare does.
    HOME="$dir/home" ip netns exec "$ns" /usr/bin/unshare --pid --fork --kill-child --mount-proc "$launcher" \
      --updater "$run_updater" --game swarm \
      --answer no --plain --stay -- update 1.0 "$type" "$dir/game" "$dir" "$dir" "$dir/documents" \
      "$dir/game/uninstall.sh" swarm "$dir/tmp" "127.0.0.1:$server_port" "$((first_peer_port + i - 1))" \
      </dev/null > >(stamp >"$dir/launcher.out") 2>"$dir/launcher.err" &
    launchers+=($!)
    launched+=($!)
  done
  spread=$(minus "$(now)" "$start")
  # A second for 16, more for more: the start of each costs a few forks.
  awk -v s="$spread" -v n="$count" 'BEGIN { exit !(s < (n > 16 ? n / 16 : 1)) }' ||
    fail "starting $count updaters took $spread s (more than a second for 16)"

  # Wait for every download to complete (or its updater to fail), sampling the
  # updaters' anonymous memory meanwhile.
  run_anon=0
  finished=0
  broken=0
  while :; do
    finished=0
    broken=0
    for i in $(seq 1 "$count"); do
      dir="$work/u/$i"
      if [ -z "${done_at[$i]:-}" ]; then
        line=$(grep -m 1 ' state: download complete ' "$dir/launcher.out" 2>/dev/null || true)
        [ -n "$line" ] && done_at[$i]=${line%% *}
      fi
      if [ -n "${done_at[$i]:-}" ]; then
        finished=$((finished + 1))
      elif grep -qE ' state: (failed|aborted|invalid arguments|latest version|server maintenance) ' "$dir/launcher.out" \
        2>/dev/null || ! kill -0 "${launchers[$((i - 1))]}" 2>/dev/null; then
        broken=$((broken + 1))
      fi
      [ -n "${inits[$i]:-}" ] || inits[$i]=$(pgrep -x brennamor_launc -P "${launchers[$((i - 1))]}" 2>/dev/null | head -n 1 || true)
      [ -n "${updaters[$i]:-}" ] && [ -d "/proc/${updaters[$i]}" ] || [ -z "${inits[$i]}" ] ||
        updaters[$i]=$(pgrep -x brennamor_updat -P "${inits[$i]}" 2>/dev/null | head -n 1 || true)
      [ -z "${updaters[$i]}" ] || sample_anon "${updaters[$i]}"
    done
    [ $((finished + broken)) -ge "$count" ] && break
    awk -v a="$(now)" -v s="$start" -v t="$run_timeout" 'BEGIN { exit !(a - s > t) }' && break
    sleep 0.25
  done
  run_finished=$finished
  for i in $(seq 1 "$count"); do
    [ -z "${done_at[$i]:-}" ] || continue
    echo "swarm: updater $i ($type) did not finish; the end of its launcher's output:" >&2
    tail -n 5 "$work/u/$i/launcher.out" >&2 || true
    head -n 3 "$work/u/$i/launcher.err" >&2 || true
  done
  run_time=n/a
  run_first=n/a
  if [ "$finished" -gt 0 ]; then
    run_first=$(minus "$(printf '%s\n' "${done_at[@]}" | sort -n | head -n 1)" "$start")
    run_time=$(minus "$(printf '%s\n' "${done_at[@]}" | sort -n | tail -n 1)" "$start")
  fi

  # The end of the run: the launchers are told to abort, then to close the pipe
  # (the second Ctrl-C); what is left after that is killed with the namespace.
  run_identical=yes
  for i in $(seq 1 "$count"); do
    dir="$work/u/$i"
    cmp -s "$dir/game/downloads/$type/game-1.1.bpk" "$package" || run_identical=no
  done
  # Ctrl-C twice, as at the terminal: abort, then close the pipe.
  for i in $(seq 1 "$count"); do
    [ -n "${inits[$i]:-}" ] || inits[$i]=$(pgrep -x brennamor_launc -P "${launchers[$((i - 1))]}" 2>/dev/null | head -n 1 || true)
  done
  for signal_round in 1 2; do
    for i in $(seq 1 "$count"); do [ -z "${inits[$i]}" ] || kill -INT "${inits[$i]}" 2>/dev/null || true; done
    sleep 1
  done
  for _ in $(seq 1 100); do
    local alive=0
    for pid in "${launchers[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ "$alive" -eq 0 ] && break
    sleep 0.2
  done
  for i in $(seq 1 "$count"); do
    pid=${launchers[$((i - 1))]}
    if kill -0 "$pid" 2>/dev/null; then
      # unshare's end kills the launcher, and the end of a PID namespace's first
      # process every process in it.
      echo "swarm: launcher $i did not end; killing its PID namespace" >&2
      kill -KILL "$pid" 2>/dev/null || true
    fi
    wait "$pid" 2>/dev/null || true
  done

  # nginx logs a request when it ends; stopped, it has logged every one.
  run_shaped=$(($(shaped_bytes) - shaped_before))
  in_ns "$root/tools/update_server/update_server.sh" stop "$work/server"
  run_server_bytes=$(awk -F'"' -v path="/files/game-1.1.bpk" '
    { split($2, request, " "); split($3, result, " ") }
    request[2] == path { sum += result[2] }
    END { printf "%.0f", sum }' "$work/server/access.log")
  run_requests=$(awk -F'"' '{ split($2, r, " ") } r[2] == "/files/game-1.1.bpk"' "$work/server/access.log" | wc -l)
  run_broken=$broken
}

share() { awk -v b="$1" -v t="$2" 'BEGIN { printf "%.1f", 100 * b / t }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
met() { awk "BEGIN { exit !($1) }" 2>/dev/null && echo met || echo missed; }
row() { printf '%-30s %-18s %-18s %-18s %s\n' "$@"; }
summary=()
failures=()

# All the runs of $count updaters, and their table.
measure_count() {
  local total_bytes=$((count * size_mib * 1048576))
  echo "swarm: $count updaters, one ${size_mib} MiB package (pieces of $piece_kib KiB), server capped at" \
    "$server_mib_s MiB/s, peers uncapped; $(nproc) cores"
  run_swarm torrent "$updater"
  local t_finished=$run_finished t_identical=$run_identical t_first=$run_first t_time=$run_time t_anon=$run_anon
  local t_bytes=$run_server_bytes t_shaped=$run_shaped t_requests=$run_requests
  local b_finished=0 b_identical=n/a b_first=n/a b_time=n/a b_anon=0 b_bytes=0 b_shaped=0 b_requests=0
  if [ -n "$baseline_build" ]; then
    run_swarm torrent "$baseline_build/updater/brennamor_updater"
    b_finished=$run_finished b_identical=$run_identical b_first=$run_first b_time=$run_time b_anon=$run_anon
    b_bytes=$run_server_bytes b_shaped=$run_shaped b_requests=$run_requests
  fi
  local h_finished=0 h_identical=n/a h_first=n/a h_time=n/a h_anon=0 h_bytes=0 h_shaped=0 h_requests=0
  if [ "${SWARM_HTTP:-yes}" != no ]; then
    run_swarm http "$updater"
    h_finished=$run_finished h_identical=$run_identical h_first=$run_first h_time=$run_time h_anon=$run_anon
    h_bytes=$run_server_bytes h_shaped=$run_shaped h_requests=$run_requests
  fi

  local t_share b_share=n/a h_share=n/a t_wire b_wire=n/a h_wire=n/a time_ratio=n/a baseline_ratio=n/a
  t_share=$(share "$t_bytes" "$total_bytes")
  t_wire=$(share "$t_shaped" "$total_bytes")
  if [ -n "$baseline_build" ]; then
    b_share=$(share "$b_bytes" "$total_bytes")
    b_wire=$(share "$b_shaped" "$total_bytes")
    [ "$t_time" != n/a ] && [ "$b_time" != n/a ] &&
      baseline_ratio=$(awk -v a="$t_time" -v b="$b_time" 'BEGIN { printf "%.2f", a / b }')
  fi
  if [ "${SWARM_HTTP:-yes}" != no ]; then
    h_share=$(share "$h_bytes" "$total_bytes")
    h_wire=$(share "$h_shaped" "$total_bytes")
    [ "$t_time" != n/a ] && [ "$h_time" != n/a ] &&
      time_ratio=$(awk -v a="$t_time" -v b="$h_time" 'BEGIN { printf "%.2f", a / b }')
  fi
  echo
  row "" "torrent+web seed" "baseline torrent" "direct HTTP" "target (torrent)"
  row "finished" "$t_finished/$count" "$b_finished/$count" "$h_finished/$count" \
    "all $count: $( [ "$t_finished" -eq "$count" ] && echo met || echo missed)"
  row "files identical to package" "$t_identical" "$b_identical" "$h_identical" "yes"
  row "server share" "$t_share %" "$b_share %" "$h_share %" "<= 25 %: $(met "$t_share <= 25")"
  row "  on the wire (tc)" "$t_wire %" "$b_wire %" "$h_wire %" ""
  row "time until the first finished" "$t_first s" "$b_first s" "$h_first s" ""
  row "time until all finished" "$t_time s" "$b_time s" "$h_time s" \
    "<= 0.6 x HTTP: $time_ratio x, $( [ "$time_ratio" != n/a ] && met "$time_ratio <= 0.6" || echo n/a)"
  row "" "" "" "" "<= baseline: $baseline_ratio x, $( [ "$baseline_ratio" != n/a ] && met "$baseline_ratio <= 1" || echo n/a)"
  row "peak RssAnon, any updater" "$(mib "$t_anon") MiB" "$(mib "$b_anon") MiB" "$(mib "$h_anon") MiB" \
    "<= 64 MiB: $(met "$t_anon <= 65536")"
  echo "server bytes: package bodies $t_bytes (torrent, $t_requests requests), $b_bytes (baseline, $b_requests" \
    "requests), $h_bytes (HTTP, $h_requests requests); through the cap, headers included: $t_shaped, $b_shaped and $h_shaped"
  echo
  summary+=("$(printf '%3d updaters: server share %5s %% (<= 25 %%: %s, baseline %s %%), all finished after %s s (baseline %s s, HTTP %s s)' \
    "$count" "$t_share" "$(met "$t_share <= 25")" "$b_share" "$t_time" "$b_time" "$h_time")")
  [ "$t_finished" -eq "$count" ] && [ "$t_identical" = yes ] || failures+=("$count updaters: not every torrent download finished whole")
  [ "${SWARM_HTTP:-yes}" = no ] || { [ "$h_finished" -eq "$count" ] && [ "$h_identical" = yes ]; } ||
    failures+=("$count updaters: not every direct download finished whole")
  [ -z "$baseline_build" ] || { [ "$b_finished" -eq "$count" ] && [ "$b_identical" = yes ]; } ||
    failures+=("$count updaters: not every baseline torrent download finished whole")
}

for count in $counts; do measure_count; done
echo "(server share = the package's bytes in nginx's log (\$body_bytes_sent) / (updaters x package size); a request"
echo " cut short counts what nginx wrote to its socket, which may be more than left it: tc's count of what"
echo " passed the cap, IP and TCP headers included, is beside it. RssAnon sampled every 0.25 s from /proc/PID/status)"
printf '%s\n' "${summary[@]}"
[ "${#failures[@]}" -eq 0 ] || fail "$(printf '%s; ' "${failures[@]}")"
