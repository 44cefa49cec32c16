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
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
rundir=${KS_RUN_DIR:-$root/run}

"$root/tools/install-deps.sh"

cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKS_BENCH=OFF >/dev/null
cmake --build "$root/build/release" -j "$(nproc)" --target ks-admin

port=${KS_ADMIN_PORT:-$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')}
serverroot="$rundir/serverroot"
mkdir -p "$rundir"
chmod 755 "$rundir"
"$root/tools/slapd.sh" stop "$rundir/slapd" >/dev/null 2>&1 || true
"$root/tests/fixtures/serverroot/make-serverroot.sh" ldif "$serverroot" "$port" "$rundir/admin-server.ldif"
"$root/tools/slapd.sh" start "$rundir/slapd" "$root/tests/fixtures/directory/base.ldif" "$rundir/admin-server.ldif" >/dev/null
trap '"$root/tools/slapd.sh" stop "$rundir/slapd"' EXIT
# shellcheck disable=SC1091
. "$rundir/slapd/env"
rm -rf "$serverroot"
"$root/tests/fixtures/serverroot/make-serverroot.sh" root "$serverroot" "$port" "$rundir/slapd/env"

# -v prints the version and ends with status 1, as the server always has.
version=$("$root/build/release/admserv/ks-admin" -v 2>&1 | tail -n 1 || true)
echo "version:                 $version"
echo "configuration directory: $KS_LDAP_URI (suffix $KS_LDAP_SUFFIX)"
echo "server root:             $serverroot (logs in vevad-izav/logs)"
echo
echo "ks-admin:  http://127.0.0.1:$port/"
echo "  administrator (configuration directory): admin"
echo "    password: $KS_LDAP_ADMIN_PASSWORD"
echo "  local superuser (vevad-izav/config/admpw): admin"
echo "    password: $(cat "$serverroot/admpw.password")"
echo "Press Ctrl-C to stop."
echo

cd "$serverroot/vevad-izav"
"$root/build/release/admserv/ks-admin" -n -d "$serverroot/vevad-izav/config" &
pid=$!
trap 'kill -TERM "$pid" 2>/dev/null || true' INT TERM
status=0
wait "$pid" || status=$?
# A signal to this script interrupts the first wait; the server then ends
# in its own time.
if kill -0 "$pid" 2>/dev/null; then wait "$pid" || status=$?; fi
exit "$status"
