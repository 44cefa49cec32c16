#!/usr/bin/env bash
# tools/install-deps.sh installs a package that is missing: it is run with a
# small extra package that is not installed, which must be installed
# afterwards; the package is then removed again. Needs root (or sudo without
# a password) and the package registry; skipped (77) otherwise.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
pkg=${KS_INSTALL_TEST_PACKAGE:-hello}

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  sudo -n true 2>/dev/null || { echo "skipped: needs root or password-less sudo"; exit 77; }
  as_root=(sudo -n)
fi
installed() { [ "$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null)" = installed ]; }

if installed "$pkg"; then
  echo "skipped: $pkg is already installed here"
  exit 77
fi
cleanup() { "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq "$pkg" >/dev/null 2>&1 || true; }
trap cleanup EXIT

KS_EXTRA_PACKAGES=$pkg "$root/tools/install-deps.sh"
installed "$pkg" || { echo "FAIL: install-deps.sh ended without installing $pkg"; exit 1; }
echo "ok: install-deps.sh installed the missing package $pkg"

# A package that does not exist fails loudly, naming it.
out=$(KS_EXTRA_PACKAGES=ks-no-such-package-xyz "$root/tools/install-deps.sh" 2>&1) && {
  echo "FAIL: install-deps.sh succeeded with a package that does not exist"; exit 1; }
case "$out" in
  *ks-no-such-package-xyz*) echo "ok: a package that cannot be installed is named" ;;
  *) echo "FAIL: the failure does not name the package:"; echo "$out"; exit 1 ;;
esac
