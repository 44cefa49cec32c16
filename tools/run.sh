#!/usr/bin/env bash
# The run command: installs what is missing, builds ks-admin and its task
# programs, starts a private configuration directory (slapd on loopback with
# the demo tree and the administration server's entries), makes a local
# server root from tests/fixtures/serverroot with every task program in it,
# and runs ks-admin against both in the foreground. Ctrl-C stops both.
#
#   tools/run.sh          (tools/run.sh --help prints the settings)
#
# One run command at a time uses a run directory: a second one started on
# the same directory refuses to start instead of stopping the first, before
# it installs or builds anything.
set -euo pipefail

usage() {
  cat <<'USAGE'
usage: tools/run.sh

Builds ks-admin and its task programs (release build in build/release),
starts a private configuration directory (slapd on loopback with the demo
tree) and runs ks-admin against it in the foreground; prints the address
and the demo logins once the server answers. Ctrl-C stops both.

  KS_RUN_DIR=dir       where the directory and server root live (default: run/)
  KS_ADMIN_PORT=port   the administration server's port (default: a free one)
  KS_BUILD_DIR=dir     run the programs already built in this CMake build
                       directory as they are: no package install, no build
USAGE
}
case "${1:-}" in
  -h|--help) usage; exit 0 ;;
  '') ;;
  *) usage >&2; echo "run: unknown argument '$1'" >&2; exit 2 ;;
esac

# The system's own programs first: the tests and the demo drive Debian's
# python3 (with its python3-ldap and selenium), slapd and java, not a
# python or java of the user's own that happens to come first on the PATH.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin${PATH:+:$PATH}

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
rundir=${KS_RUN_DIR:-$root/run}
host=127.0.0.1
# The local superuser's name in the demo: not "admin", which is the
# directory administrator's.
superuser=superuser
programs=(ks-admin ks-cgi-keeper edit oxblend brackwen dunsaple)

die() { echo "run: $*" >&2; exit 1; }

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
# A chosen port that is taken is said now, not after the build.
if [ -n "${KS_ADMIN_PORT:-}" ]; then
  port=$KS_ADMIN_PORT
  case "$port" in ''|*[!0-9]*) die "KS_ADMIN_PORT must be a port number, not '$port'" ;; esac
  port_free "$port" || die "port $port on $host is taken; choose another KS_ADMIN_PORT or leave it unset for a free one"
fi

# Where each program is, in a build directory of this tree.
program_path() {
  case "$2" in
    ks-admin|ks-cgi-keeper) echo "$1/admserv/$2" ;;
    edit) echo "$1/gateway/edit" ;;
    *) echo "$1/cgi/$2" ;;
  esac
}

if [ -n "${KS_BUILD_DIR:-}" ]; then
  build=$(cd "$KS_BUILD_DIR" 2>/dev/null && pwd) || die "KS_BUILD_DIR $KS_BUILD_DIR is not a directory"
else
  "$root/tools/install-deps.sh" || die "installing the Debian packages failed (see above)"
  build="$root/build/release"
  echo "== building ks-admin and its task programs (release build in build/release)"
  cmake -S "$root" -B "$build" -G Ninja -C "$root/cmake/release.cmake" >/dev/null ||
    die "configuring the build failed (see above)"
  cmake --build "$build" -j "$(nproc)" --target "${programs[@]}" -- -k 0 || die "the build failed (see above)"
fi
for p in "${programs[@]}"; do
  [ -x "$(program_path "$build" "$p")" ] || die "$(program_path "$build" "$p") is not built"
done
server=$(program_path "$build" ks-admin)

if [ -n "${KS_ADMIN_PORT:-}" ]; then
  port_free "$port" || die "port $port on $host is taken; choose another KS_ADMIN_PORT or leave it unset for a free one"
else
  port=$(python3 "$root/tools/free_port.py")
fi

echo "== starting the configuration directory"
serverroot="$rundir/serverroot"
"$root/tools/slapd.sh" stop "$rundir/slapd" >/dev/null 2>&1 || true
"$root/tests/fixtures/serverroot/make-serverroot.sh" ldif "$serverroot" "$port" "$rundir/admin-server.ldif"
# The demo directory has the access rules of a real installation: tasks and
# commands are visible only to administrators and to the server's own entry,
# and only they may change the server's entries.
"$root/tools/slapd.sh" start "$rundir/slapd" --access "$root/tests/fixtures/directory/demo-access.conf" \
  "$root/tests/fixtures/directory/base.ldif" "$rundir/admin-server.ldif" >/dev/null ||
  die "the configuration directory (slapd) did not start; its log is $rundir/slapd/slapd.log"
trap '"$root/tools/slapd.sh" stop "$rundir/slapd"' EXIT
# shellcheck disable=SC1091
. "$rundir/slapd/env"
rm -rf "$serverroot"
KS_EDIT_PROGRAM=$(program_path "$build" edit) KS_CGI_DIR="$build/cgi" KS_ADMPW_USER=$superuser \
  "$root/tests/fixtures/serverroot/make-serverroot.sh" root "$serverroot" "$port" "$rundir/slapd/env"

# What the front page's tasks work on: an older installation to migrate
# from (its settings keep this server reachable as it is, and add two) and
# a revocation list to install.
old="$serverroot/demo/old-server"
mkdir -p "$old/vevad-izav/config" "$old/userdb"
cat > "$old/vevad-izav/config/ks-admin.conf" <<CONF
port $port
servername localhost
hosts localhost
addresses 127.0.0.1
CGIWaitPid on
DefaultLanguage en
CONF
printf 'certmap default default\n' > "$old/userdb/certmap.conf"
cp "$root/lib/libadmsslutil/testdata/crl_new.der" "$serverroot/demo/revocation-list.der"
chmod -R a+rX "$serverroot/demo"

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
login() { printf '  %-10s %-22s %s\n' "$1" "$2" "$3"; }
echo
echo "version:                 $version"
echo "configuration directory: $KS_LDAP_URI (suffix $KS_LDAP_SUFFIX)"
echo "server root:             $serverroot (logs in vevad-izav/logs)"
echo
echo "ks-admin:  http://localhost:$port/   (the server listens on $host)"
echo "  The front page links every task of the demo; each asks for a login."
echo
echo "logins (user name, password, what it is for):"
login admin "$KS_LDAP_ADMIN_PASSWORD" "the directory administrator: runs every task"
login "$superuser" "$(cat "$serverroot/admpw.password")" \
  "the local superuser, for when the directory is down: runs tasks as the server itself (no directory identity, so not the editor)"
login jdoe "$KS_LDAP_USER_PASSWORD" "a person in the directory: may log in, is refused every task"
echo
echo "Press Ctrl-C to stop."
echo

status=0
wait "$pid" || status=$?
# A signal to this script (Ctrl-C) interrupts the first wait; the server
# ends in its own time, and its status is the one to report.
if [ "$status" -gt 128 ]; then
  status=0
  wait "$pid" || status=$?
fi
echo "run: ks-admin has stopped (exit status $status); stopping the configuration directory"
exit "$status"
