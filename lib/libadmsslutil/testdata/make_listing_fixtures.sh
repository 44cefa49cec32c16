#!/bin/sh
# Regenerates the certificates and revocation lists of the listing tests and
# of the revocation-list task's tests, with the OpenSSL command line:
#   list_ca.der        "CN=Listing Test CA, O=Kestrane Test, C=US", self-signed
#   list_server.der    of list_ca, serial 0x10, L and C without a state,
#                      valid 2026-01-05 .. 2036-01-15 (stored as "Server-Cert")
#   list_peer.der      of list_ca, serial 0x11, with a state,
#                      valid 2026-01-15 .. 2031-02-05
#   list_client_ca.der "CN=Listing Client CA", self-signed
#   list_locality.der  of list_ca, subject "L=Lonely Town" only
#   list_zero.der      of list_ca, serial 0
#   list_html.der      of list_ca, a common name with < > & ' "
#   crl_old.der        list_ca's list revoking 0x11, 2026-01-05 .. 2036-01-01
#   crl_new.der        the same issuer, 2026-03-15 .. 2036-02-01
#   crl_other.der      list_client_ca's list, 2026-02-05 .. 2036-01-01
#   crl_script.der     a list of "CN=Evil <script> CA", 2026-01-05 .. 2036-01-01
#   crl_expired.der    list_ca's list, 2020-01-05 .. 2021-01-01
#   list_newline_ca.der a self-signed CA whose common name holds a line end
#                      ("Line<LF>FINGERPRINT=00 CA", a T61String)
#   crl_newline.der    its list, 2026-01-05 .. 2036-01-01
#   crl_nocn_old.der   a list of "O=Kestrane No Name, C=US" (no common name),
#                      2026-01-05 .. 2036-01-01
#   crl_nocn_new.der   the same issuer, 2026-03-15 .. 2036-02-01
# Every list is signed with SHA-1. Run from this directory.
set -eu
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
cat > "$T/req.cnf" <<CNF
[req]
distinguished_name=dn
string_mask=default
[dn]
[ca_ext]
basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
CNF
mkca() { # name subject
  openssl genrsa -out "$T/$1.key" 1024 2>/dev/null
  openssl req -config "$T/req.cnf" -new -x509 -key "$T/$1.key" -subj "$2" -sha1 -days 8000 -set_serial 1 \
    -extensions ca_ext -out "$T/$1.pem"
  mkdir -p "$T/$1"
  : > "$T/$1/index.txt"
  echo 10 > "$T/$1/serial"
  cat > "$T/$1.cnf" <<CNF
[ca]
default_ca=x
[x]
dir=$T/$1
database=\$dir/index.txt
serial=\$dir/serial
new_certs_dir=\$dir
certificate=$T/$1.pem
private_key=$T/$1.key
default_md=sha1
policy=any
string_mask=default
unique_subject=no
[any]
commonName=optional
organizationName=optional
localityName=optional
stateOrProvinceName=optional
countryName=optional
CNF
}
issue() { # ca name subject start end
  openssl req -config "$T/req.cnf" -new -newkey rsa:1024 -nodes -keyout "$T/$2.key" -subj "$3" \
    -out "$T/$2.csr" 2>/dev/null
  openssl ca -batch -config "$T/$1.cnf" -notext -preserveDN -startdate "$4" -enddate "$5" \
    -in "$T/$2.csr" -out "$T/$2.pem" 2>/dev/null
  openssl x509 -in "$T/$2.pem" -outform DER -out "$2.der"
}
gencrl() { # ca name last next
  openssl ca -batch -config "$T/$1.cnf" -gencrl -md sha1 -crl_lastupdate "$3" -crl_nextupdate "$4" \
    -out "$T/$2.pem" 2>/dev/null
  openssl crl -in "$T/$2.pem" -outform DER -out "$2.der"
}

mkca list_ca "/CN=Listing Test CA/O=Kestrane Test/C=US"
openssl x509 -in "$T/list_ca.pem" -outform DER -out list_ca.der
mkca list_client_ca "/CN=Listing Client CA/O=Kestrane Test/C=US"
openssl x509 -in "$T/list_client_ca.pem" -outform DER -out list_client_ca.der
mkca evil_ca "/CN=Evil <script> CA/O=Kestrane Test"
mkca newline_ca "/CN=Line
FINGERPRINT=00 CA/O=Kestrane Test"
openssl x509 -in "$T/newline_ca.pem" -outform DER -out list_newline_ca.der
mkca nocn_ca "/O=Kestrane No Name/C=US"

issue list_ca list_server "/CN=admin.kestrane.test/O=Kestrane Test/L=Springfield/C=US" 20260105000000Z 20360115000000Z
issue list_ca list_peer "/CN=peer.kestrane.test/O=Kestrane Test/ST=Some State/C=US" 20260115120000Z 20310205000000Z
issue list_ca list_locality "/L=Lonely Town" 20260201000000Z 20360201000000Z
issue list_ca list_html "/CN=a<b>&'\"c/O=Kestrane Test" 20260201000000Z 20360201000000Z

# Serial 0 (openssl ca does not hand it out).
openssl req -config "$T/req.cnf" -new -newkey rsa:1024 -nodes -keyout "$T/zero.key" -subj "/CN=Zero Serial" \
  -out "$T/zero.csr" 2>/dev/null
openssl x509 -req -in "$T/zero.csr" -CA "$T/list_ca.pem" -CAkey "$T/list_ca.key" -set_serial 0 -sha1 \
  -days 3650 -outform DER -out list_zero.der 2>/dev/null

openssl ca -batch -config "$T/list_ca.cnf" -revoke "$T/list_peer.pem" 2>/dev/null
gencrl list_ca crl_old 20260105000000Z 20360101000000Z
gencrl list_ca crl_new 20260315000000Z 20360201000000Z
gencrl list_ca crl_expired 20200105000000Z 20210101000000Z
gencrl list_client_ca crl_other 20260205000000Z 20360101000000Z
gencrl evil_ca crl_script 20260105000000Z 20360101000000Z
gencrl newline_ca crl_newline 20260105000000Z 20360101000000Z
gencrl nocn_ca crl_nocn_old 20260105000000Z 20360101000000Z
gencrl nocn_ca crl_nocn_new 20260315000000Z 20360201000000Z
