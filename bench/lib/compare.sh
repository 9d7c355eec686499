# Shared by the download benchmarks (sourced, not run).

# curl's throughput in MB/s downloading URL to FILE (removed afterwards).
curl_mb_per_s() {
  local rate
  rate=$(curl -s -o "$2" -w '%{speed_download}' "$1")
  rm -f "$2"
  awk -v r="$rate" 'BEGIN { printf "%.1f", r / 1e6 }'
}

median() { printf '%s\n' "$@" | sort -n | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
