#!/usr/bin/env bash
# Downloads a file from nginx on 127.0.0.1 with the HTTP client (file mode) and
# with `curl -o`, alternating, for several rounds, and prints both throughputs,
# their ratio and the client's peak memory.
#   bench/http_download/run.sh [size in MiB, default 1024] [rounds, default 5]
# The build folder is $BRENNAMOR_BUILD_DIR, else build/.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/lib/compare.sh"
. "$root/bench/lib/report.sh"
size_mib=${1:-1024}
rounds=${2:-5}
build=${BRENNAMOR_BUILD_DIR:-$root/build}
bench="$build/bench/http_download/http_download_bench"
[ -x "$bench" ] || { echo "build $bench first (ninja -C $build http_download_bench)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/http_download_bench.XXXXXX")
cleanup() {
  "$root/scripts/serve_static.sh" stop "$work/server" || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/www"
head -c "$((size_mib * 1048576))" /dev/urandom >"$work/www/payload.bin"
port=$("$root/scripts/serve_static.sh" start "$work/www" "$work/server")
url="http://127.0.0.1:$port/payload.bin"
# One untimed fetch brings the file into the page cache for both tools.
curl -s -o /dev/null "$url"

client_rates=()
curl_rates=()
peak=0
for round in $(seq 1 "$rounds"); do
  curl_rate=$(curl_mb_per_s "$url" "$work/curl.out")

  line=$("$bench" 127.0.0.1 "$port" /payload.bin "$work/client.out")
  client_rate=$(sed -E 's/.*mb_per_s=([0-9.]+).*/\1/' <<<"$line")
  round_peak=$(sed -E 's/.*peak_kib=([0-9]+).*/\1/' <<<"$line")
  [ "$round" -eq 1 ] && { cmp -s "$work/client.out" "$work/www/payload.bin" || { echo "client file differs" >&2; exit 1; }; }
  rm -f "$work/client.out"

  [ "$round_peak" -gt "$peak" ] && peak=$round_peak
  client_rates+=("$client_rate")
  curl_rates+=("$curl_rate")
  echo "round $round: client $client_rate MB/s, curl $curl_rate MB/s, client peak ${round_peak} KiB"
done

client_median=$(median "${client_rates[@]}")
curl_median=$(median "${curl_rates[@]}")
ratio=$(ratio "$client_median" "$curl_median")
echo "median of $rounds rounds, ${size_mib} MiB each: client $client_median MB/s, curl -o $curl_median MB/s," \
  "client/curl $ratio $(target_verdict "$ratio" ">=" 1.00); client peak memory $((peak / 1024)) MiB"
