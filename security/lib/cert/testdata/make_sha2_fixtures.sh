#!/bin/sh
# Regenerates the SHA-2 fixtures with the OpenSSL command line (RSA 1024).
# This library verifies MD2, MD5 and SHA-1 signatures only; these chains are
# refused with SECERR_INVALID_ALGORITHM, never taken for bad signatures.
#   sha2_root.pem        "SHA-2 Root", self-signed CA (SHA-1)
#   sha2_int.pem         "SHA-2 Int", a CA signed by the root with SHA-256
#   sha2_leaf.pem        www.example.com under sha2_int, signed with SHA-1
#   sha2_leaf_384.pem    www.example.com under the root, signed with SHA-384
#   sha2_leaf_512.pem    the same with SHA-512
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
[ca]
basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
[leaf]
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
authorityKeyIdentifier=keyid
subjectAltName=DNS:www.example.com
CNF
openssl genrsa -out "$T/root.key" 1024 2>/dev/null
openssl req -config "$T/x.cnf" -new -x509 -key "$T/root.key" -subj '/O=SHA-2 Test/CN=SHA-2 Root' -sha1 \
  -days 7000 -set_serial 1 -extensions root -out sha2_root.pem
# issue OUT ISSUER SUBJECT SECTION DIGEST SERIAL
issue() {
  openssl genrsa -out "$T/$1.key" 1024 2>/dev/null
  openssl req -config "$T/x.cnf" -new -key "$T/$1.key" -subj "$3" -out "$T/$1.csr"
  openssl x509 -req -in "$T/$1.csr" -CA "sha2_$2.pem" -CAkey "$T/$2.key" -set_serial "$6" -"$5" -days 6000 \
    -extfile "$T/x.cnf" -extensions "$4" -out "sha2_$1.pem" 2>/dev/null
}
issue int root '/O=SHA-2 Test/CN=SHA-2 Int' ca sha256 2
issue leaf int '/O=SHA-2 Test/CN=www.example.com' leaf sha1 3
issue leaf_384 root '/O=SHA-2 Test/CN=www.example.com' leaf sha384 4
issue leaf_512 root '/O=SHA-2 Test/CN=www.example.com' leaf sha512 5
