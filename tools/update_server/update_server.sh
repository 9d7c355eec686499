#!/usr/bin/env bash
# A reference update server on 127.0.0.1: nginx answers the version request from
# a release description and serves the release's files with byte ranges.
#
#   tools/update_server/update_server.sh start <release-dir> <state-dir> [port]   prints the port
#   tools/update_server/update_server.sh stop <state-dir>
#
# <release-dir>/release.conf, lines of name=value:
#   latest_version=1.1                 the version that is up to date
#   maintenance=no                     yes: every valid request gets "<server maintenance!>"
#   http=files/game-1.1.bpk            what a direct (http) download fetches, relative to <release-dir>
#   torrent=files/game-1.1.bpk.torrent what a torrent download fetches
#   http.1.0=files/game-1.0-1.1.bpk    optional, per version: what an update from that version fetches
#   torrent.1.0=files/game-1.0-1.1.bpk.torrent  (full_update, and any version without such lines,
#                                      gets http= and torrent=; `bpk release` writes these lines)
#   answer=TEXT                        optional: answer every valid request with TEXT as it stands
#   rate_limit=200k                    optional: serve the files at most this fast (per connection)
# A request without update_type, version or a download_type of http or torrent is
# answered "malformed query". Any request path ending in "/" is a version request.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
serve="$here/../../scripts/serve_static.sh"

value() { sed -n "s/^$1=//p" "$2" | tail -n 1; }

start() {
  [ $# -ge 2 ] || { echo "usage: $0 start <release-dir> <state-dir> [port]" >&2; exit 2; }
  local release state conf
  release=$(cd "$1" && pwd)
  mkdir -p "$2"
  state=$(cd "$2" && pwd)
  conf="$release/release.conf"
  [ -f "$conf" ] || { echo "update_server: no $conf" >&2; exit 2; }
  local latest maintenance http torrent answer rate_limit
  latest=$(value latest_version "$conf")
  maintenance=$(value maintenance "$conf")
  http=$(value http "$conf")
  torrent=$(value torrent "$conf")
  answer=$(value answer "$conf")
  rate_limit=$(value rate_limit "$conf")
  # nginx reads the answers as quoted strings: keep quotes and backslashes out of them.
  for text in "$latest" "$http" "$torrent" "$answer" "$(grep -E '^(http|torrent)\.' "$conf" || true)"; do
    case "$text" in *'"'*|*'\'*) echo "update_server: quotes and backslashes are not allowed in release.conf" >&2; exit 2 ;; esac
  done
  # The package an update from each version gets; map keys are matched as they stand.
  {
    local kind version file
    for kind in http torrent; do
      echo "map \"\$arg_update_type:\$arg_version\" \$release_$kind {"
      echo "  default \"$(value "$kind" "$conf")\";"
      sed -n "s/^$kind\.\([^=]*\)=\(.*\)$/\1 \2/p" "$conf" | while read -r version file; do
        echo "  \"update:$version\" \"$file\";"
      done
      echo "}"
    done
  } >"$state/http-release.conf"
  {
    echo 'location ~ /$ {'
    echo '  default_type text/plain;'
    echo '  if ($arg_update_type !~ "^(update|full_update)$") { return 200 "malformed query\n"; }'
    echo '  if ($arg_version = "") { return 200 "malformed query\n"; }'
    echo '  if ($arg_download_type !~ "^(http|torrent)$") { return 200 "malformed query\n"; }'
    if [ -n "$answer" ]; then
      echo "  return 200 \"$answer\\n\";"
    else
      [ "$maintenance" = "yes" ] && echo '  return 200 "<server maintenance!>\n";'
      echo "  if (\$arg_version = \"$latest\") { return 200 \"<you use the latest version!>\\n\"; }"
      echo "  if (\$arg_download_type = \"torrent\") { return 200 \"http://127.0.0.1:\$server_port/\$release_torrent\\n\"; }"
      echo "  return 200 \"http://127.0.0.1:\$server_port/\$release_http\\n\";"
    fi
    echo '}'
    if [ -n "$rate_limit" ]; then
      case "$rate_limit" in *[!0-9kKmM]*) echo "update_server: rate_limit is a number with k or m" >&2; exit 2 ;; esac
      echo "location /files/ { limit_rate $rate_limit; }"
    fi
  } >"$state/server.conf"
  "$serve" start "$release" "$state" "${3:-}"
}

case "${1:-}" in
  start) shift; start "$@" ;;
  stop) shift; "$serve" stop "$@" ;;
  *) echo "usage: $0 start <release-dir> <state-dir> [port] | stop <state-dir>" >&2; exit 2 ;;
esac
