#!/bin/sh
# Regenerates the fixtures of dates past 2049, which X.509 writes as
# GeneralizedTime (RSA 1024, SHA-1), with the OpenSSL command line:
#   gt_root.pem      "Far Root", self-signed CA, 2026-01-01 .. 2060-01-01
#   gt_leaf.pem      www.example.com under gt_root, 2026-01-01 .. 2051-01-01
#   gt_leaf_rev.pem  www.example.org under gt_root, 2026-01-01 .. 2051-01-01, revoked
#   gt_crl.pem       gt_root's list naming gt_leaf_rev: this update
#                    2026-02-01 (UTCTime), next update 2055-01-01 (GeneralizedTime)
# Run from this directory; needs openssl.
set -eu
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
mkdir -p "$T/db"
: > "$T/db/index.txt"
echo 10 > "$T/db/serial"
echo 01 > "$T/db/crlnumber"
cat > "$T/ca.cnf" <<CNF
[ca]
default_ca=x
[x]
dir=$T/db
database=\$dir/index.txt
serial=\$dir/serial
crlnumber=\$dir/crlnumber
new_certs_dir=\$dir
certificate=$T/root.pem
private_key=$T/root.key
default_md=sha1
policy=any
string_mask=default
unique_subject=no
copy_extensions=none
[any]
commonName=supplied
organizationName=optional
countryName=optional
[req]
distinguished_name=dn
[dn]
[root_ext]
basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash
[leaf_ext]
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
authorityKeyIdentifier=keyid
CNF
openssl genrsa -out "$T/root.key" 1024 2>/dev/null
openssl req -config "$T/ca.cnf" -new -key "$T/root.key" -subj "/C=US/O=Example Corp/CN=Far Root" -out "$T/root.csr"
openssl ca -batch -notext -selfsign -config "$T/ca.cnf" -keyfile "$T/root.key" -in "$T/root.csr" \
  -startdate 20260101000000Z -enddate 20600101000000Z -extensions root_ext -out "$T/root.pem" 2>/dev/null
openssl x509 -in "$T/root.pem" -out gt_root.pem
openssl genrsa -out "$T/ee.key" 1024 2>/dev/null
leaf() { # out common-name
  openssl req -config "$T/ca.cnf" -new -key "$T/ee.key" -subj "/C=US/O=Example Corp/CN=$2" -out "$T/ee.csr"
  openssl ca -batch -notext -config "$T/ca.cnf" -in "$T/ee.csr" -startdate 20260101000000Z \
    -enddate 20510101000000Z -extensions leaf_ext -out "$T/out.pem" 2>/dev/null
  openssl x509 -in "$T/out.pem" -out "$1"
}
leaf gt_leaf.pem www.example.com
leaf gt_leaf_rev.pem www.example.org
openssl ca -config "$T/ca.cnf" -revoke gt_leaf_rev.pem 2>/dev/null
openssl ca -config "$T/ca.cnf" -gencrl -crl_lastupdate 260201000000Z -crl_nextupdate 20550101000000Z \
  -out "$T/crl.pem" 2>/dev/null
openssl crl -in "$T/crl.pem" -out gt_crl.pem
