#!/bin/sh
# Regenerates the fixtures of the host-name tests with the OpenSSL command
# line: self-signed certificates (one key) whose reference names the tests
# match host names against.
#   vn_exact.pem   CN=www.example.com
#   vn_wild.pem    CN=*.example.com
#   vn_bare.pem    CN=example.com
#   vn_short.pem   CN=www
#   vn_star.pem    CN=*
#   vn_tld.pem     CN=*.com
#   vn_partial.pem CN=w*.example.com
#   vn_shell.pem   CN=[a-z]*.example.com
#   vn_ip.pem      CN=192.0.2.1
#   vn_ext.pem     CN=other.example.org with the SSL-server-name extension
#                  www.example.net
#   vn_nocn.pem    O=Example Corp only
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
[plain]
basicConstraints=CA:FALSE
[ext]
basicConstraints=CA:FALSE
2.16.840.1.119999.1.12=DER:$(ia5 www.example.net)
CNF
make() { # out subject section
  openssl req -config "$T/req.cnf" -new -x509 -key "$T/k.pem" -sha1 -days 7000 -set_serial 7 \
    -subj "$2" -extensions "$3" -out "$1"
}
make vn_exact.pem '/O=Example Corp/CN=www.example.com' plain
make vn_wild.pem '/O=Example Corp/CN=*.example.com' plain
make vn_bare.pem '/O=Example Corp/CN=example.com' plain
make vn_short.pem '/O=Example Corp/CN=www' plain
make vn_star.pem '/O=Example Corp/CN=*' plain
make vn_tld.pem '/O=Example Corp/CN=*.com' plain
make vn_partial.pem '/O=Example Corp/CN=w*.example.com' plain
make vn_shell.pem '/O=Example Corp/CN=[a-z]*.example.com' plain
make vn_ip.pem '/O=Example Corp/CN=192.0.2.1' plain
make vn_ext.pem '/O=Example Corp/CN=other.example.org' ext
make vn_nocn.pem '/O=Example Corp' plain
