#!/usr/bin/env bash
# A private SOCKS daemon (Dante's danted) on a free loopback port, for the
# SOCKS client's tests. Never touches the packaged system service.
#
#   tools/danted.sh start DIR [--port N]
#     Creates DIR (which must not hold a running instance), writes a private
#     configuration (SOCKS CONNECT and BIND from 127.0.0.0/8, no
#     authentication, every connection logged), starts danted and waits until
#     its port accepts connections. Writes DIR/env with shell assignments:
#       KS_SOCKS_HOST KS_SOCKS_PORT KS_SOCKS_LOG KS_SOCKS_PID KS_SOCKS_DIR
#   tools/danted.sh stop DIR
set -euo pipefail

DANTED=${DANTED:-/usr/sbin/danted}

free_port() {
  python3 "$(dirname "${BASH_SOURCE[0]}")/free_port.py"
}

port_open() {
  python3 -c 'import socket,sys; s=socket.socket(); s.settimeout(1); sys.exit(s.connect_ex(("127.0.0.1",int(sys.argv[1]))))' "$1"
}

start() {
  local dir=$1; shift
  local port=""
  while [ $# -gt 0 ]; do
    case "$1" in
      --port) port=$2; shift 2 ;;
      *) echo "danted.sh: unknown option $1" >&2; exit 2 ;;
    esac
  done
  [ -x "$DANTED" ] || { echo "danted.sh: $DANTED not found (tools/install-deps.sh installs dante-server)" >&2; exit 2; }
  if [ -f "$dir/danted.pid" ] && kill -0 "$(cat "$dir/danted.pid")" 2>/dev/null; then
    echo "danted.sh: $dir already holds a running danted" >&2; exit 1
  fi
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  [ -n "$port" ] || port=$(free_port)
  # As root, danted drops to an unprivileged user for its relaying children.
  local user unpriv
  user=$(id -un)
  unpriv=$user
  if [ "$(id -u)" -eq 0 ] && id nobody >/dev/null 2>&1; then unpriv=nobody; fi
  : > "$dir/danted.log"
  cat > "$dir/danted.conf" <<EOF
logoutput: $dir/danted.log
internal: 127.0.0.1 port = $port
external: 127.0.0.1
clientmethod: none
socksmethod: none
user.privileged: $user
user.unprivileged: $unpriv
client pass {
  from: 127.0.0.0/8 to: 127.0.0.0/8
  log: connect disconnect error
}
socks pass {
  from: 127.0.0.0/8 to: 0.0.0.0/0
  command: connect bind
  protocol: tcp
  log: connect disconnect error
}
socks pass {
  from: 0.0.0.0/0 to: 127.0.0.0/8
  command: bindreply
  log: connect disconnect error
}
EOF
  "$DANTED" -V -f "$dir/danted.conf" >/dev/null 2>"$dir/verify.log" || {
    echo "danted.sh: danted refuses its configuration:" >&2; cat "$dir/verify.log" >&2; exit 1; }
  "$DANTED" -D -N 1 -f "$dir/danted.conf" -p "$dir/danted.pid" 2>>"$dir/danted.log"
  cat > "$dir/env" <<EOF
KS_SOCKS_HOST=127.0.0.1
KS_SOCKS_PORT=$port
KS_SOCKS_LOG=$dir/danted.log
KS_SOCKS_PID=$dir/danted.pid
KS_SOCKS_DIR=$dir
EOF
  local _
  for _ in $(seq 1 200); do
    if [ -s "$dir/danted.pid" ] && port_open "$port"; then return 0; fi
    sleep 0.05
  done
  echo "danted.sh: danted in $dir did not start; its log:" >&2
  tail -n 30 "$dir/danted.log" >&2 || true
  exit 1
}

stop() {
  local dir=$1
  [ -f "$dir/danted.pid" ] || return 0
  local pid
  pid=$(cat "$dir/danted.pid")
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill "$pid"
    local _
    for _ in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    if kill -0 "$pid" 2>/dev/null; then kill -9 "$pid" 2>/dev/null || true; fi
  fi
  rm -f "$dir/danted.pid"
}

cmd=${1:-}; shift || true
case "$cmd" in
  start) [ $# -ge 1 ] || { echo "usage: $0 start DIR [--port N]" >&2; exit 2; }; start "$@" ;;
  stop) [ $# -eq 1 ] || { echo "usage: $0 stop DIR" >&2; exit 2; }; stop "$1" ;;
  *) echo "usage: $0 start DIR [--port N] | stop DIR" >&2; exit 2 ;;
esac
