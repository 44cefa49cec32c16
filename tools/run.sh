#!/usr/bin/env bash
# The run command: installs what is missing, builds, starts a private
# configuration directory (slapd on loopback with the demo tree and the
# administration server's entries), makes a local server root from
# tests/fixtures/serverroot and runs ks-admin against both in the
# foreground. Ctrl-C stops both.
#
#   tools/run.sh
#   KS_RUN_DIR=dir       where the directory and server root live (default: run/)
#   KS_ADMIN_PORT=port   the administration server's port (default: a free one)
#
# One run command at a time uses a run directory: a second one started on
# the same directory refuses to start instead of stopping the first.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
rundir=${KS_RUN_DIR:-$root/run}
host=127.0.0.1

die() { echo "run: $*" >&2; exit 1; }

"$root/tools/install-deps.sh" || die "installing the Debian packages failed (see above)"

mkdir -p "$rundir"
chmod 755 "$rundir"
rundir=$(cd "$rundir" && pwd)
# The lock is held as long as this script (or anything it started) runs.
exec 9>"$rundir/.lock"
flock -n 9 || die "$rundir is in use by another run command; stop that one first (Ctrl-C), or set KS_RUN_DIR to another directory"

port_free() {
  python3 -c 'import socket,sys
s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try: s.bind((sys.argv[1], int(sys.argv[2])))
except OSError: sys.exit(1)' "$host" "$1"
}
if [ -n "${KS_ADMIN_PORT:-}" ]; then
  port=$KS_ADMIN_PORT
  case "$port" in ''|*[!0-9]*) die "KS_ADMIN_PORT must be a port number, not '$port'" ;; esac
  port_free "$port" || die "port $port on $host is taken; choose another KS_ADMIN_PORT or leave it unset for a free one"
else
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
fi

echo "== building ks-admin (release build in build/release)"
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKS_BENCH=OFF >/dev/null ||
  die "configuring the build failed (see above)"
cmake --build "$root/build/release" -j "$(nproc)" --target ks-admin edit -- -k 0 || die "the build failed (see above)"
server="$root/build/release/admserv/ks-admin"

echo "== starting the configuration directory"
serverroot="$rundir/serverroot"
"$root/tools/slapd.sh" stop "$rundir/slapd" >/dev/null 2>&1 || true
"$root/tests/fixtures/serverroot/make-serverroot.sh" ldif "$serverroot" "$port" "$rundir/admin-server.ldif"
# The demo directory has the access rules of a real installation: tasks and
# commands are visible only to administrators and to the server's own entry.
"$root/tools/slapd.sh" start "$rundir/slapd" --access "$root/tests/fixtures/directory/demo-access.conf" \
  "$root/tests/fixtures/directory/base.ldif" "$rundir/admin-server.ldif" >/dev/null ||
  die "the configuration directory (slapd) did not start; its log is $rundir/slapd/slapd.log"
trap '"$root/tools/slapd.sh" stop "$rundir/slapd"' EXIT
# shellcheck disable=SC1091
. "$rundir/slapd/env"
rm -rf "$serverroot"
KS_EDIT_PROGRAM="$root/build/release/gateway/edit" \
  "$root/tests/fixtures/serverroot/make-serverroot.sh" root "$serverroot" "$port" "$rundir/slapd/env"

echo "== starting ks-admin"
errors="$serverroot/vevad-izav/logs/errors"
cd "$serverroot/vevad-izav"
"$server" -n -d "$serverroot/vevad-izav/config" &
pid=$!
trap 'kill -TERM "$pid" 2>/dev/null || true' INT TERM

# Wait until the server answers (any HTTP status), or ends.
up=0
for _ in $(seq 1 300); do
  if ! kill -0 "$pid" 2>/dev/null; then break; fi
  code=$(curl -s -o /dev/null -m 2 -w '%{http_code}' "http://$host:$port/" 2>/dev/null || true)
  if [ -n "$code" ] && [ "$code" != 000 ]; then up=1; break; fi
  sleep 0.1
done
if [ "$up" != 1 ]; then
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo "run: ks-admin did not start; the end of its error log ($errors):" >&2
  tail -n 15 "$errors" >&2 2>/dev/null || true
  exit 1
fi

# -v prints the version and ends with status 1, as the server always has.
version=$("$server" -v 2>&1 | tail -n 1 || true)
echo
echo "version:                 $version"
echo "configuration directory: $KS_LDAP_URI (suffix $KS_LDAP_SUFFIX)"
echo "server root:             $serverroot (logs in vevad-izav/logs)"
echo
echo "ks-admin:  http://localhost:$port/   (the server listens on $host)"
echo "  administrator (configuration directory): admin"
echo "    password: $KS_LDAP_ADMIN_PASSWORD"
echo "  local superuser (vevad-izav/config/admpw): admin"
echo "    password: $(cat "$serverroot/admpw.password")"
echo "  a user who is not an administrator (may log in, runs no task): jdoe"
echo "    password: $KS_LDAP_USER_PASSWORD"
jdoe_dn=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' \
  "uid=jdoe, ou=People, $KS_LDAP_SUFFIX")
echo
echo "directory editor (log in as the administrator):"
echo "  http://localhost:$port/vevad-izav/tasks/operation/EditPerson?dn=$jdoe_dn"
echo "Press Ctrl-C to stop."
echo

status=0
wait "$pid" || status=$?
# A signal to this script interrupts the first wait; the server then ends
# in its own time.
if kill -0 "$pid" 2>/dev/null; then wait "$pid" || status=$?; fi
exit "$status"
