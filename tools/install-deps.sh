#!/usr/bin/env bash
# Installs, noninteractively and only when missing, every Debian package the
# build, the tests, the benchmarks and the run command need. Works as root on
# a fresh machine (or through sudo). The packaged slapd and nginx services are
# never started: each test starts its own private instance.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ clang lld libclang-rt-14-dev pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  # Berkeley DB 1.85 (runtime library and its dump tool)
  libdb1-compat
  # directory server and clients, oracles and peers
  slapd ldap-utils libldap-dev
  curl openssl libssl-dev ca-certificates
  python3 python3-pyasn1
  openjdk-17-jdk-headless softhsm2
  wrk nginx
  # data the generators and tests read
  locales unicode-data iso-codes perl
  procps psmisc iproute2
  # the browser the end-to-end tests drive headless
  chromium
)

missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: installing ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo

# Keep package scripts from starting services (slapd, nginx) on this machine.
policy=/usr/sbin/policy-rc.d
made_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
  made_policy=1
fi
cleanup() { [ "$made_policy" -eq 1 ] && $SUDO rm -f "$policy"; true; }
trap cleanup EXIT

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO -E apt-get install -y -qq --no-install-recommends "${missing[@]}"

# In case a package script started a packaged service anyway.
for svc in slapd nginx; do
  if pgrep -x "$svc" >/dev/null 2>&1 && [ -f "/var/run/$svc.pid" -o -d "/run/$svc" ]; then
    $SUDO service "$svc" stop >/dev/null 2>&1 || true
  fi
done
