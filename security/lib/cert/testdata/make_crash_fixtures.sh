#!/bin/sh
# Regenerates the fixtures of the database crash and memory tests with the
# OpenSSL command line (RSA 1024, SHA-1, which the tests' verifier checks):
#   crash_ca.pem        "Crash Test CA", critical key usage keyCertSign, cRLSign
#   crash_leaf.pem      a certificate of crash_ca, serial 10 (revoked)
#   crash_crl_small.pem a revocation list of crash_ca listing serials 10 and
#                       11, 2026-01-01 .. 2049-12-31
#   crash_crl_big.pem   its newer list, 2026-06-01 .. 2049-12-31, listing
#                       serial 10 and 2,501 others (about 55 KB)
#   crash_big.pem       a self-signed certificate of about 5 KB (many
#                       alternative names): a record over one page of the
#                       1.85 hash file
# Run from this directory; needs openssl.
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
subjectKeyIdentifier=hash
CNF
openssl genrsa -out "$T/ca.key" 1024 2>/dev/null
openssl req -config "$T/req.cnf" -new -x509 -key "$T/ca.key" -subj "/O=Crash Test/CN=Crash Test CA" -sha1 \
  -days 8000 -set_serial 1 -extensions ca_ext -out crash_ca.pem
mkdir -p "$T/ca"
: > "$T/ca/index.txt"
echo 10 > "$T/ca/serial"
cat > "$T/ca.cnf" <<CNF
[ca]
default_ca=x
[x]
dir=$T/ca
database=\$dir/index.txt
serial=\$dir/serial
new_certs_dir=\$dir
certificate=$PWD/crash_ca.pem
private_key=$T/ca.key
default_md=sha1
policy=any
string_mask=default
unique_subject=no
[any]
commonName=supplied
organizationName=optional
CNF
openssl genrsa -out "$T/ee.key" 1024 2>/dev/null
openssl req -config "$T/req.cnf" -new -key "$T/ee.key" -subj "/O=Crash Test/CN=Crash Leaf" -out "$T/ee.csr"
openssl ca -batch -notext -config "$T/ca.cnf" -in "$T/ee.csr" -days 8000 -out "$T/leaf.pem" 2>/dev/null
openssl x509 -in "$T/leaf.pem" -out crash_leaf.pem
gencrl() { # out last next
  openssl ca -config "$T/ca.cnf" -gencrl -crl_lastupdate "$2" -crl_nextupdate "$3" -out "$T/crl.pem" 2>/dev/null
  openssl crl -in "$T/crl.pem" -out "$1"
}
revoked() { # serial (hex)
  printf 'R\t491231000000Z\t251201000000Z\t%s\tunknown\t/O=Crash Test/CN=Revoked %s\n' "$1" "$1" >> "$T/ca/index.txt"
}
: > "$T/ca/index.txt"
revoked 10
revoked 11
gencrl crash_crl_small.pem 260101000000Z 491231000000Z
i=4096
while [ $i -lt 6597 ]; do
  revoked "$(printf '%04X' $i)"
  i=$((i + 1))
done
gencrl crash_crl_big.pem 260601000000Z 491231000000Z
names=
i=0
while [ $i -lt 180 ]; do
  names="${names}DNS:host-$i.crash-test.example,"
  i=$((i + 1))
done
cat > "$T/big.cnf" <<CNF
[req]
distinguished_name=dn
string_mask=default
[dn]
[big_ext]
subjectAltName=${names%,}
CNF
openssl req -config "$T/big.cnf" -new -x509 -key "$T/ee.key" -subj "/O=Crash Test/CN=Crash Big" -sha1 -days 8000 \
  -set_serial 7 -extensions big_ext -out crash_big.pem
