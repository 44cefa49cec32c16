#!/bin/sh
# Regenerates the fixtures of a revoked leaf whose issuer is no CA, with the
# OpenSSL command line (RSA 1024, SHA-1, which the tests' verifier checks).
# Every certificate starts at the moment the script runs.
#   rv_root.pem      "Revoked Root", self-signed CA
#   rv_noca.pem      "Revoked NoCA" under the root: CA:FALSE, key usage
#                    keyCertSign and cRLSign
#   rv_leaf.pem      www.example.com under rv_noca, serial 7
#   rv_noca_crl.pem  rv_noca's revocation list naming serial 7 (3650 days)
# Run from this directory; needs openssl.
set -eu
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
cat > "$T/x.cnf" <<CNF
[req]
distinguished_name=dn
string_mask=default
[dn]
[root]
basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash
[noca]
basicConstraints=critical,CA:FALSE
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
[leaf]
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
subjectAltName=DNS:www.example.com
CNF
for k in root noca leaf; do openssl genrsa -out "$T/$k.key" 1024 2>/dev/null; done
openssl req -config "$T/x.cnf" -new -x509 -key "$T/root.key" -subj '/O=Revoked Test/CN=Revoked Root' -sha1 \
  -days 7000 -set_serial 1 -extensions root -out rv_root.pem
openssl req -config "$T/x.cnf" -new -key "$T/noca.key" -subj '/O=Revoked Test/CN=Revoked NoCA' -out "$T/noca.csr"
openssl x509 -req -in "$T/noca.csr" -CA rv_root.pem -CAkey "$T/root.key" -set_serial 2 -sha1 -days 6000 \
  -extfile "$T/x.cnf" -extensions noca -out rv_noca.pem 2>/dev/null
openssl req -config "$T/x.cnf" -new -key "$T/leaf.key" -subj '/O=Revoked Test/CN=www.example.com' -out "$T/leaf.csr"
openssl x509 -req -in "$T/leaf.csr" -CA rv_noca.pem -CAkey "$T/noca.key" -set_serial 7 -sha1 -days 5000 \
  -extfile "$T/x.cnf" -extensions leaf -out rv_leaf.pem 2>/dev/null
mkdir -p "$T/ca"
: > "$T/ca/index.txt"
echo 01 > "$T/ca/crlnumber"
cat > "$T/ca.cnf" <<CNF
[ca]
default_ca=c
[c]
database=$T/ca/index.txt
crlnumber=$T/ca/crlnumber
default_md=sha1
default_crl_days=3650
crl_extensions=crl_ext
[crl_ext]
authorityKeyIdentifier=keyid
CNF
openssl ca -config "$T/ca.cnf" -crl_reason keyCompromise -revoke rv_leaf.pem -keyfile "$T/noca.key" \
  -cert rv_noca.pem 2>/dev/null
openssl ca -config "$T/ca.cnf" -gencrl -keyfile "$T/noca.key" -cert rv_noca.pem -out rv_noca_crl.pem 2>/dev/null
