#!/usr/bin/env bash
# Installs, noninteractively, every Debian package the build, the tests, the
# benchmarks and the run command need. Works as root on a fresh machine, or
# through sudo for anyone else. The packaged slapd and nginx services are
# never started: each test starts its own private instance.
#
#   tools/install-deps.sh
#   KS_EXTRA_PACKAGES="a b"   more packages to install with the others
#   KS_INSTALL_ALWAYS=1       run the install even when nothing is missing
#                             (the default in CI, CI=true, so that the
#                             install path is exercised on every run)
#
# Exits non-zero, naming the packages, when any package cannot be installed.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ clang lld libclang-rt-14-dev pkg-config ccache
  libgtest-dev libgmock-dev libbenchmark-dev
  # Berkeley DB 1.85 (runtime library and its dump tool)
  libdb1-compat
  # directory server and clients, oracles and peers
  slapd ldap-utils libldap-dev
  curl openssl libssl-dev ca-certificates
  python3 python3-pyasn1
  # a second LDIF parser the gateway's LDIF writer is checked against
  python3-ldap
  openjdk-17-jdk-headless softhsm2
  # the PKCS #11 command-line client that drives the built-in token from outside
  opensc
  wrk nginx
  # the SOCKS version 4 daemon the SOCKS client is proven against
  dante-server
  # data the generators and tests read
  locales unicode-data iso-codes perl
  procps psmisc iproute2 util-linux
  # the debugger a start-up test stops ks-admin with
  gdb
  # the browser the end-to-end tests drive headless, and its driver
  chromium chromium-driver python3-selenium
  # the scripts' own check
  shellcheck
)
if [ -n "${KS_EXTRA_PACKAGES:-}" ]; then
  read -r -a extra <<< "$KS_EXTRA_PACKAGES"
  packages+=("${extra[@]}")
fi

is_installed() {
  [ "$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null)" = installed ]
}

missing=()
for p in "${packages[@]}"; do
  is_installed "$p" || missing+=("$p")
done

always=${KS_INSTALL_ALWAYS:-0}
[ "${CI:-}" = true ] && always=1
if [ ${#missing[@]} -eq 0 ] && [ "$always" != 1 ]; then
  exit 0
fi

# Commands run as root: directly when we are root, through sudo otherwise.
as_root=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null 2>&1 || {
    echo "install-deps: missing packages (${missing[*]}) and no sudo to install them as root" >&2
    exit 1
  }
  as_root=(sudo)
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
else
  echo "install-deps: every package is installed; running the install anyway (CI)"
fi

# Keep package scripts from starting services (slapd, nginx, danted) on this machine.
policy=/usr/sbin/policy-rc.d
made_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | "${as_root[@]}" tee "$policy" >/dev/null
  "${as_root[@]}" chmod 755 "$policy"
  made_policy=1
fi
cleanup() {
  if [ "$made_policy" -eq 1 ]; then "${as_root[@]}" rm -f "$policy"; fi
}
trap cleanup EXIT

# --no-upgrade: what is installed stays at its version; only what is missing
# is added. apt's own output goes to a log that is shown when it fails.
apt_env=(env DEBIAN_FRONTEND=noninteractive)
install_cmd=("${as_root[@]}" "${apt_env[@]}" apt-get install -y -q --no-install-recommends --no-upgrade "${packages[@]}")
log=$(mktemp)
echo "install-deps: ${install_cmd[*]}"
if ! "${as_root[@]}" "${apt_env[@]}" apt-get update -q >"$log" 2>&1; then
  tail -n 20 "$log" >&2
  echo "install-deps: apt-get update failed" >&2
  rm -f "$log"
  exit 1
fi
status=0
"${install_cmd[@]}" >"$log" 2>&1 || status=$?
[ "$status" -eq 0 ] || tail -n 30 "$log" >&2
rm -f "$log"

# In case a package script started a packaged service anyway.
for svc in slapd nginx danted; do
  if pgrep -x "$svc" >/dev/null 2>&1 && { [ -f "/var/run/$svc.pid" ] || [ -d "/run/$svc" ]; }; then
    "${as_root[@]}" service "$svc" stop >/dev/null 2>&1 || true
  fi
done

failed=()
for p in "${packages[@]}"; do
  is_installed "$p" || failed+=("$p")
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "install-deps: could not install: ${failed[*]} (apt-get exited with $status)" >&2
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "install-deps: apt-get install exited with $status" >&2
  exit 1
fi
echo "install-deps: done"
