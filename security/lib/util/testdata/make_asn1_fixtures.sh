#!/usr/bin/env bash
# Makes the revocation lists, PKCS #8 keys and BER samples the ASN.1 tests
# decode, with the OpenSSL command line. Run from this directory; the outputs
# are kept in the repository so the tests do not depend on key generation.
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 3650 \
  -subj "/C=US/O=Test Authority/OU=Fixtures/CN=Test CA" 2>/dev/null
mkdir -p db/new
: > db/index.txt
echo 1000 > db/serial
echo 2000 > db/crlnumber
cat > ca.cnf <<'CNF'
[ca]
default_ca = test
[test]
dir = ./db
database = $dir/index.txt
new_certs_dir = $dir/new
serial = $dir/serial
crlnumber = $dir/crlnumber
certificate = ./ca.pem
private_key = ./ca.key
default_md = sha256
default_days = 365
default_crl_days = 30
policy = any
crl_extensions = crl_ext
[any]
commonName = supplied
[crl_ext]
authorityKeyIdentifier = keyid:always
CNF
# An empty list first, then one with revoked entries and reason codes.
openssl ca -config ca.cnf -gencrl -out empty.crl.pem 2>/dev/null
for i in 1 2 3; do
  openssl req -newkey rsa:1024 -nodes -keyout u$i.key -out u$i.csr -subj "/CN=user $i" 2>/dev/null
  openssl ca -config ca.cnf -batch -in u$i.csr -out u$i.pem 2>/dev/null
done
openssl ca -config ca.cnf -revoke u1.pem -crl_reason keyCompromise 2>/dev/null
openssl ca -config ca.cnf -revoke u2.pem 2>/dev/null
openssl ca -config ca.cnf -revoke u3.pem -crl_reason superseded 2>/dev/null
openssl ca -config ca.cnf -gencrl -out revoked.crl.pem 2>/dev/null
# A list issued now (UTCTime) whose next update lies after 2049, so it is
# written as a GeneralizedTime.
openssl ca -config ca.cnf -gencrl -crldays 12000 -out late.crl.pem 2>/dev/null
openssl crl -in empty.crl.pem -outform DER -out "$OLDPWD/crl_empty.der"
openssl crl -in late.crl.pem -outform DER -out "$OLDPWD/crl_next_update_2050.der"
openssl crl -in revoked.crl.pem -outform DER -out "$OLDPWD/crl_revoked.der"

# PKCS #8: plain RSA and EC keys, an encrypted one (PBES2) and one with attributes.
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out rsa.pem
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem
openssl pkcs8 -topk8 -nocrypt -in rsa.pem -outform DER -out "$OLDPWD/pkcs8_rsa.der"
openssl pkcs8 -topk8 -nocrypt -in ec.pem -outform DER -out "$OLDPWD/pkcs8_ec.der"
openssl pkcs8 -topk8 -inform DER -in "$OLDPWD/pkcs8_rsa.der" -outform DER -passout pass:fixture \
  -out "$OLDPWD/pkcs8_rsa_encrypted.der"
openssl pkcs8 -topk8 -inform DER -in "$OLDPWD/pkcs8_ec.der" -outform DER -v1 PBE-SHA1-3DES -passout pass:fixture \
  -out "$OLDPWD/pkcs8_ec_pbe1.der"

# BER with indefinite lengths and segmented strings: a streamed signed message.
printf 'streamed content for the BER decoder\n%.0s' $(seq 1 200) > content.txt
openssl cms -sign -binary -in content.txt -signer ca.pem -inkey ca.key -stream -outform DER -nodetach \
  -out "$OLDPWD/cms_streamed.ber"
