#!/usr/bin/env bash
# Serves a folder over HTTP on 127.0.0.1 with nginx (byte ranges included), for
# tests, benchmarks and the demo. Everything the server writes (configuration,
# pid, logs, temporary files) stays in the given state folder, so several
# servers can run side by side.
#
#   scripts/serve_static.sh start <root> <state-dir> [port]
#       starts the server and prints its port (a free one when none is given)
#   scripts/serve_static.sh stop <state-dir>
#       stops the server started with that state folder, by its pid
# Files server*.conf in the state folder, when present, are included in the
# server block, and http*.conf in the http block (the update server uses them
# for its version answers).
set -euo pipefail

usage() {
  echo "usage: $0 start <root> <state-dir> [port] | stop <state-dir>" >&2
  exit 2
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

write_config() {
  local root=$1 state=$2 port=$3 user_line=""
  # As root, nginx would switch its workers to an unprivileged user that may not read the folder.
  [ "$(id -u)" -eq 0 ] && user_line="user root root;"
  cat >"$state/nginx.conf" <<CONF
$user_line
worker_processes 1;
daemon on;
pid $state/nginx.pid;
error_log $state/error.log warn;
events { worker_connections 256; }
http {
  access_log $state/access.log;
  client_body_temp_path $state/tmp/body;
  proxy_temp_path $state/tmp/proxy;
  fastcgi_temp_path $state/tmp/fastcgi;
  uwsgi_temp_path $state/tmp/uwsgi;
  scgi_temp_path $state/tmp/scgi;
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  include $state/http*.conf;
  server {
    listen 127.0.0.1:$port;
    root $root;
    include $state/server*.conf;
    location / { }
  }
}
CONF
}

start() {
  [ $# -ge 2 ] || usage
  local root state port="${3:-}" attempt
  root=$(cd "$1" && pwd)
  mkdir -p "$2/tmp"
  state=$(cd "$2" && pwd)
  if [ -f "$state/nginx.pid" ] && kill -0 "$(cat "$state/nginx.pid")" 2>/dev/null; then
    echo "serve_static: a server already runs for $state" >&2
    exit 1
  fi
  for attempt in 1 2 3 4 5 6 7 8 9 10; do
    local try_port=${port:-$(free_port)}
    write_config "$root" "$state" "$try_port"
    if nginx -p "$state" -c "$state/nginx.conf" -e "$state/error.log" 2>>"$state/start.log"; then
      echo "$try_port" >"$state/port"
      echo "$try_port"
      return 0
    fi
    # Another process may have taken the port between the probe and the start.
    [ -n "$port" ] && break
    grep -q "Address already in use" "$state/error.log" "$state/start.log" 2>/dev/null || break
  done
  echo "serve_static: nginx did not start, see $state/error.log" >&2
  cat "$state/start.log" >&2 2>/dev/null || true
  exit 1
}

stop() {
  [ $# -ge 1 ] || usage
  local state=$1 pid
  [ -f "$state/nginx.pid" ] || return 0
  pid=$(cat "$state/nginx.pid")
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$state/nginx.pid"
}

command=${1:-}
shift || true
case "$command" in
  start) start "$@" ;;
  stop) stop "$@" ;;
  *) usage ;;
esac
