#!/bin/sh
# Regenerates the fixtures of a root that constrains names itself, with the
# OpenSSL command line (RSA 1024, SHA-1, which the tests' verifier checks).
# Every certificate starts at the moment the script runs; the tests verify
# one day after anc_ca's not-before.
#   anc_root.pem   "Anchor Root", self-signed CA whose own name constraints
#                  (critical) permit x.example and exclude bad.x.example
#   anc_ca.pem     "Anchor CA" under the root, without name constraints
#   anc_N.pem      a leaf of anc_ca without subjectAltName whose common name
#                  is its host: bad.x.example (bad), host.x.example (host),
#                  other.example (other)
# Run from this directory; needs openssl.
set -eu
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
cat > "$T/x.cnf" <<CNF
[req]
distinguished_name=dn
[dn]
[root]
basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash
nameConstraints=critical,permitted;DNS:x.example,excluded;DNS:bad.x.example
[ca]
basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
[leaf]
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
authorityKeyIdentifier=keyid
CNF
for k in root ca leaf; do openssl genrsa -out "$T/$k.key" 1024 2>/dev/null; done
openssl req -config "$T/x.cnf" -new -x509 -key "$T/root.key" -subj '/O=Anchor Test/CN=Anchor Root' \
  -sha1 -days 7000 -set_serial 1 -extensions root -out anc_root.pem
openssl req -config "$T/x.cnf" -new -key "$T/ca.key" -subj '/O=Anchor Test/CN=Anchor CA' -out "$T/ca.csr"
openssl x509 -req -in "$T/ca.csr" -CA anc_root.pem -CAkey "$T/root.key" -set_serial 2 -sha1 -days 6000 \
  -extfile "$T/x.cnf" -extensions ca -out anc_ca.pem 2>/dev/null
serial=10
for leaf in 'bad bad.x.example' 'host host.x.example' 'other other.example'; do
  set -- $leaf
  serial=$((serial + 1))
  openssl req -config "$T/x.cnf" -new -key "$T/leaf.key" -subj "/O=Anchor Test/CN=$2" -out "$T/leaf.csr"
  openssl x509 -req -in "$T/leaf.csr" -CA anc_ca.pem -CAkey "$T/ca.key" -set_serial $serial -sha1 -days 5000 \
    -extfile "$T/x.cnf" -extensions leaf -out "anc_$1.pem" 2>/dev/null
done
