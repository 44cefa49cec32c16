#!/usr/bin/env bash
# The run command: installs what is missing, builds, starts a private
# configuration directory (slapd on loopback with the demo tree) and starts
# ks-admin against it in the foreground. Ctrl-C stops both.
#
#   tools/run.sh
#   KS_RUN_DIR=dir     where the directory and server root live (default: run/)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
rundir=${KS_RUN_DIR:-$root/run}

"$root/tools/install-deps.sh"

cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKS_BENCH=OFF >/dev/null
cmake --build "$root/build/release" -j "$(nproc)" --target ks-admin

mkdir -p "$rundir"
"$root/tools/slapd.sh" stop "$rundir/slapd" >/dev/null 2>&1 || true
"$root/tools/slapd.sh" start "$rundir/slapd" >/dev/null
trap '"$root/tools/slapd.sh" stop "$rundir/slapd"' EXIT
# shellcheck disable=SC1091
. "$rundir/slapd/env"
echo "configuration directory: $KS_LDAP_URI (suffix $KS_LDAP_SUFFIX)"

# ks-admin -v prints the maker and the version and ends with status 1.
"$root/build/release/admserv/ks-admin" -v || true

echo
echo "ks-admin cannot serve yet: its listen sockets, request pipeline and"
echo "administration functions are not built in this version. The configuration"
echo "directory above is running; the demo administrator is"
echo "  $KS_LDAP_ADMIN_DN"
echo "  password: $KS_LDAP_ADMIN_PASSWORD"
echo "Press Ctrl-C to stop it."
while sleep 3600; do :; done
