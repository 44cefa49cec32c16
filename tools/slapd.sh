#!/usr/bin/env bash
# A private OpenLDAP slapd on a free loopback port, for the tests and the run
# command. Never touches the packaged system service.
#
#   tools/slapd.sh start DIR [options] [LDIF...]
#       --port N        listen on N instead of a free port
#       --access FILE   slapd.conf access rules to use instead of the default
#                       (@SUFFIX@ in it stands for the suffix)
#       --suffix DN     database suffix (default o=KestraneRoot)
#       --rootdse FILE  LDIF of extra root DSE attributes (slapd's rootDSE;
#                       @SUFFIX@ in it stands for the suffix)
#       --no-bind-v2    refuse LDAP v2 binds (slapd's default) instead of allowing them
#       --ldaps CERT KEY  also listen for LDAP over TLS on a second free port
#                       (loopback), with the PEM certificate and its
#                       unencrypted PEM key (copied into DIR). slapd speaks
#                       TLS only, never SSL 3.0.
#     Creates DIR (which must not hold a running instance), loads our schema
#     and the LDIF files (default: tests/fixtures/directory/base.ldif), starts
#     slapd and waits until it answers. Writes DIR/env with shell assignments:
#       KS_LDAP_HOST KS_LDAP_PORT KS_LDAP_URI KS_LDAP_SUFFIX KS_LDAP_ROOTDN
#       KS_LDAP_ROOTPW KS_LDAP_ADMIN_DN KS_LDAP_ADMIN_PASSWORD
#       KS_LDAP_USER_PASSWORD KS_LDAP_SIE_PASSWORD KS_LDAP_LOG KS_LDAP_PID
#       KS_LDAP_DIR
#     and with --ldaps KS_LDAPS_PORT and KS_LDAPS_URI (ldaps://localhost:PORT,
#     the name the test certificates carry).
#     LDIF files may use @ADMIN_PASSWORD@ (the administrator),
#     @USER_PASSWORD@ (the person jdoe), @SIE_PASSWORD@ (the administration
#     server's instance entry) and @SUFFIX@; each password is a secret of
#     its own.
#     slapd's statistics log (connections, binds, operations) is DIR/slapd.log.
#     Instead of the stock core schema, a variant made from it at start is
#     loaded (DIR/core.schema): groupOfUniqueNames is auxiliary with
#     uniqueMember optional (registration makes hosts and groups before they
#     have members), and organization and organizationalUnit may hold "aci"
#     (tests/fixtures/directory/aci.schema, loaded first).
#   tools/slapd.sh stop DIR
#   tools/slapd.sh wait DIR     wait until the instance answers (bounded)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SLAPD=${SLAPD:-/usr/sbin/slapd}
[ -x "$SLAPD" ] || { echo "slapd.sh: $SLAPD not found (tools/install-deps.sh installs it)" >&2; exit 2; }

free_port() {
  python3 "$root/tools/free_port.py"
}

random_secret() {
  head -c 18 /dev/urandom | base64 | tr -d '/+=' | head -c 20
}

wait_ready() {
  local dir=$1
  # shellcheck disable=SC1091
  . "$dir/env"
  local i
  for i in $(seq 1 200); do
    if ldapsearch -x -H "$KS_LDAP_URI" -b "" -s base -o nettimeout=2 '(objectClass=*)' namingContexts >/dev/null 2>&1; then
      return 0
    fi
    if ! kill -0 "$(cat "$dir/slapd.pid" 2>/dev/null || echo 0)" 2>/dev/null && [ "$i" -gt 20 ]; then
      break
    fi
    sleep 0.05
  done
  echo "slapd.sh: slapd in $dir did not answer; its log:" >&2
  tail -n 30 "$dir/slapd.log" >&2 || true
  return 1
}

# The core schema with the changes described above; fails when the stock
# file no longer has the shape the changes expect.
make_core_schema() {
  local src=$1 out=$2
  awk '
    /^objectclass/ { cls = "" }
    /NAME \047groupOfUniqueNames\047/ { cls = "gun" }
    /NAME \047organization\047/ || /NAME \047organizationalUnit\047/ { cls = "org" }
    cls == "gun" && /SUP top STRUCTURAL/ { sub(/STRUCTURAL/, "AUXILIARY"); n++ }
    cls == "gun" && /MUST \( uniqueMember \$ cn \)/ { sub(/MUST \( uniqueMember \$ cn \)/, "MUST cn"); n++ }
    cls == "gun" && /MAY \( businessCategory/ { sub(/MAY \( /, "MAY ( uniqueMember $ "); n++ }
    cls == "org" && /MAY \( userPassword/ { sub(/MAY \( /, "MAY ( aci $ "); n++ }
    { print }
    END { if (n != 5) exit 1 }
  ' "$src" > "$out" || {
    echo "slapd.sh: $src does not have the expected shape; cannot make $out" >&2; exit 1; }
}

cmd=${1:-}; shift || true
case "$cmd" in
start)
  dir=${1:?usage: slapd.sh start DIR [options] [LDIF...]}; shift
  port=""; access=""; rootdse=""; suffix="o=KestraneRoot"; ldifs=(); bindv2=1
  tls_cert=""; tls_key=""
  while [ $# -gt 0 ]; do
    case "$1" in
      --port) port=$2; shift 2 ;;
      --access) access=$2; shift 2 ;;
      --suffix) suffix=$2; shift 2 ;;
      --rootdse) rootdse=$2; shift 2 ;;
      --no-bind-v2) bindv2=0; shift ;;
      --ldaps)
        [ $# -ge 3 ] || { echo "slapd.sh: --ldaps needs CERT and KEY" >&2; exit 2; }
        tls_cert=$2; tls_key=$3; shift 3 ;;
      *) ldifs+=("$1"); shift ;;
    esac
  done
  [ ${#ldifs[@]} -gt 0 ] || ldifs=("$root/tests/fixtures/directory/base.ldif")
  if [ -f "$dir/slapd.pid" ] && kill -0 "$(cat "$dir/slapd.pid")" 2>/dev/null; then
    echo "slapd.sh: an instance already runs in $dir" >&2; exit 1
  fi
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  rm -rf "$dir/db"; mkdir -p "$dir/db"; chmod 700 "$dir" "$dir/db"
  [ -n "$port" ] || port=$(free_port)
  urls="ldap://127.0.0.1:$port/"
  if [ -n "$tls_cert" ]; then
    # slapd reads them at start and again for each new TLS context: keep
    # private copies that outlive the caller's files.
    install -m 0600 "$tls_cert" "$dir/ldaps-cert.pem"
    install -m 0600 "$tls_key" "$dir/ldaps-key.pem"
    ldaps_port=$(free_port)
    while [ "$ldaps_port" = "$port" ]; do ldaps_port=$(free_port); done
    urls="$urls ldaps://127.0.0.1:$ldaps_port/"
  fi
  rootpw=$(random_secret)
  adminpw=${KS_DEMO_ADMIN_PASSWORD:-$(random_secret)}
  userpw=${KS_DEMO_USER_PASSWORD:-$(random_secret)}
  siepw=$(random_secret)
  rootdn="cn=Directory Manager, $suffix"
  modpath=/usr/lib/ldap
  [ -d "$modpath" ] || modpath=/usr/lib/x86_64-linux-gnu/ldap
  umask 077
  make_core_schema /etc/ldap/schema/core.schema "$dir/core.schema"
  if [ -n "$rootdse" ]; then
    sed -e "s|@SUFFIX@|$suffix|g" "$rootdse" > "$dir/rootdse.ldif"
  fi
  {
    echo "include $root/tests/fixtures/directory/aci.schema"
    echo "include $dir/core.schema"
    echo "include /etc/ldap/schema/cosine.schema"
    echo "include /etc/ldap/schema/inetorgperson.schema"
    echo "include /etc/ldap/schema/nis.schema"
    echo "include $root/tests/fixtures/directory/ks.schema"
    echo "pidfile $dir/slapd.pid"
    echo "argsfile $dir/slapd.args"
    echo "modulepath $modpath"
    echo "moduleload back_mdb"
    if [ "$bindv2" = 1 ]; then echo "allow bind_v2"; fi
    if [ -n "$rootdse" ]; then echo "rootDSE $dir/rootdse.ldif"; fi
    if [ -n "$tls_cert" ]; then
      echo "TLSCertificateFile $dir/ldaps-cert.pem"
      echo "TLSCertificateKeyFile $dir/ldaps-key.pem"
    fi
    echo "loglevel stats"
    echo "sizelimit unlimited"
    echo "database mdb"
    echo "maxsize 268435456"
    echo "suffix \"$suffix\""
    echo "rootdn \"$rootdn\""
    echo "rootpw $rootpw"
    echo "directory $dir/db"
    echo "index objectClass eq"
    echo "index uid eq"
    if [ -n "$access" ]; then
      sed -e "s|@SUFFIX@|$suffix|g" "$access"
    else
      echo "access to attrs=userPassword by self write by anonymous auth by * none"
      echo "access to * by * read"
    fi
  } > "$dir/slapd.conf"
  : > "$dir/data.ldif"
  for f in "${ldifs[@]}"; do
    sed -e "s|@ADMIN_PASSWORD@|$adminpw|g" -e "s|@USER_PASSWORD@|$userpw|g" \
        -e "s|@SIE_PASSWORD@|$siepw|g" -e "s|@SUFFIX@|$suffix|g" "$f" >> "$dir/data.ldif"
    echo >> "$dir/data.ldif"
  done
  slapadd -q -f "$dir/slapd.conf" -l "$dir/data.ldif" > "$dir/slapadd.log" 2>&1 || {
    echo "slapd.sh: loading the LDIF failed:" >&2; cat "$dir/slapadd.log" >&2; exit 1; }
  cat > "$dir/env" <<ENV
KS_LDAP_HOST=127.0.0.1
KS_LDAP_PORT=$port
KS_LDAP_URI=ldap://127.0.0.1:$port
KS_LDAP_SUFFIX='$suffix'
KS_LDAP_ROOTDN='$rootdn'
KS_LDAP_ROOTPW='$rootpw'
KS_LDAP_ADMIN_DN='uid=admin, ou=Administrators, ou=TopologyManagement, $suffix'
KS_LDAP_ADMIN_PASSWORD='$adminpw'
KS_LDAP_USER_PASSWORD='$userpw'
KS_LDAP_SIE_PASSWORD='$siepw'
KS_LDAP_LOG=$dir/slapd.log
KS_LDAP_PID=$dir/slapd.pid
KS_LDAP_DIR=$dir
ENV
  if [ -n "$tls_cert" ]; then
    cat >> "$dir/env" <<ENV
KS_LDAPS_PORT=$ldaps_port
KS_LDAPS_URI=ldaps://localhost:$ldaps_port
ENV
  fi
  # -d keeps slapd in the foreground with its log on standard error; it is
  # put in the background here, in a session of its own.
  setsid "$SLAPD" -d stats -h "$urls" -f "$dir/slapd.conf" > "$dir/slapd.log" 2>&1 < /dev/null &
  echo $! > "$dir/slapd.pid"
  wait_ready "$dir"
  cat "$dir/env"
  ;;
stop)
  dir=${1:?usage: slapd.sh stop DIR}
  [ -f "$dir/slapd.pid" ] || exit 0
  pid=$(cat "$dir/slapd.pid")
  if kill -0 "$pid" 2>/dev/null; then
    kill -CONT "$pid" 2>/dev/null || true
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$dir/slapd.pid"
  ;;
wait)
  wait_ready "${1:?usage: slapd.sh wait DIR}"
  ;;
*)
  sed -n '2,33p' "$0" >&2; exit 2 ;;
esac
