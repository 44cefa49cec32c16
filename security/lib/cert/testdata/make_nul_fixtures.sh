#!/bin/sh
# Regenerates nul_names.pem with the OpenSSL command line: a self-signed
# certificate whose names carry an "X" where the tests put a NUL byte (every
# "comX." of its DER becomes "com\0."):
#   subject CN=www.bank.comX.evil.org, emailAddress=alice@bank.comX.evil.org
#   SSL-server-name extension www.bank.comX.evil.org
#   subject alternative name email:bob@bank.comX.evil.org
# Run from this directory; needs openssl.
set -eu
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
openssl genrsa -out "$T/k.pem" 1024 2>/dev/null
ia5() { printf '16%02x' ${#1}; printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }
cat > "$T/req.cnf" <<CNF
[req]
distinguished_name=dn
string_mask=default
[dn]
[ext]
basicConstraints=CA:FALSE
subjectAltName=email:bob@bank.comX.evil.org
2.16.840.1.119999.1.12=DER:$(ia5 www.bank.comX.evil.org)
CNF
openssl req -config "$T/req.cnf" -new -x509 -key "$T/k.pem" -sha1 -days 7000 -set_serial 9 \
  -subj '/O=Example Corp/CN=www.bank.comX.evil.org/emailAddress=alice@bank.comX.evil.org' -extensions ext \
  -out nul_names.pem
