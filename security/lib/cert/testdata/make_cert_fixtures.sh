#!/bin/sh
# Regenerates the certificate fixtures with the OpenSSL command line:
#   ca_rsa.pem      self-signed RSA 1024 CA, SHA-1, critical basic constraints
#                   and key usage, subject key identifier
#   ca_dsa.pem      self-signed DSA CA, DSA-SHA1, no key identifier or type
#   v1_md5.pem      version 1 RSA 512 certificate signed by ca_rsa with MD5
#   ee_dsa.pem      RSA 512 certificate signed by ca_dsa (DSA-SHA1), e-mail in
#                   the subject alternative names, AKI by issuer and serial,
#                   the comment extension
#   ee_ext.pem      RSA 512 certificate signed by ca_rsa carrying the
#                   extensions the library decodes
#   known_crit.pem  critical key usage and basic constraints, no key identifier
#   unknown_crit.pem an unknown critical extension
#   pathlen.pem     CA with a path length, RFC 1274 mail attribute
#   card_ca.der, card_user.der  crafted card (MISSI DSS) certificates
# Run from this directory; needs openssl.
set -eu
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
openssl genrsa -out "$T/ca.key" 1024 2>/dev/null
openssl genrsa -out "$T/ee.key" 512 2>/dev/null
# The library's DSA takes 160-bit subprimes; dsaparam 1024 would choose 224.
openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -pkeyopt dsa_paramgen_q_bits:160 \
  -out "$T/dsa.param" 2>/dev/null
openssl genpkey -paramfile "$T/dsa.param" -out "$T/dsa.key" 2>/dev/null
# Names in PrintableString (IA5String for e-mail) rather than the default
# UTF8String, which the name text form does not write yet.
cat > "$T/req.cnf" <<CNF
[req]
distinguished_name=dn
string_mask=default
[dn]
CNF

COMMENT='This certificate was issued for testing only. It carries no assurance of any kind; it must not be relied upon by anyone.'
cat > "$T/ext.cnf" <<CNF
[ca]
basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash
[cadsa]
basicConstraints=CA:TRUE
subjectKeyIdentifier=none
[eedsa]
subjectAltName=email:Alt.User@Example.ORG
authorityKeyIdentifier=issuer:always
2.16.840.1.119999.1.13=DER:$(printf '16%02x' ${#COMMENT})$(printf '%s' "$COMMENT" | od -An -tx1 | tr -d ' \n')
[eeext]
2.16.840.1.119999.1.1=DER:03:02:05:a0
keyUsage=digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth,2.16.840.1.119999.4.1
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
subjectAltName=email:Other@Example.NET,DNS:www.example.net,URI:http://example.net/
crlDistributionPoints=URI:http://crl.example.net/ca.crl
certificatePolicies=@pol
2.16.840.1.119999.1.2=DER:16:17:68:74:74:70:3a:2f:2f:77:77:77:2e:65:78:61:6d:70:6c:65:2e:6e:65:74:2f
2.16.840.1.119999.1.3=DER:16:0b:72:65:76:6f:6b:65:2e:63:67:69:3f
2.16.840.1.119999.1.8=DER:16:17:68:74:74:70:73:3a:2f:2f:70:6f:6c:69:63:79:2e:65:78:61:6d:70:6c:65:2f
2.16.840.1.119999.1.12=DER:16:0f:77:77:77:2e:65:78:61:6d:70:6c:65:2e:6e:65:74
2.5.29.16=DER:30:22:80:0f:32:30:32:36:30:31:30:31:30:30:30:30:30:30:5a:81:0f:32:30:33:30:31:32:33:31:32:33:35:39:35:39:5a
[pol]
policyIdentifier=2.16.840.1.113733.1.7.1.1
userNotice.1=@notice
[notice]
explicitText="$COMMENT"
[known]
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
subjectKeyIdentifier=none
authorityKeyIdentifier=none
[unknown]
1.2.3.4=critical,DER:05:00
basicConstraints=CA:FALSE
[pathlen]
basicConstraints=critical,CA:TRUE,pathlen:2
authorityKeyIdentifier=keyid,issuer:always
CNF

openssl req -config "$T/req.cnf" -new -key "$T/ca.key" -subj "/C=US/O=Example Corp/CN=Example RSA CA" -out "$T/ca.csr"
openssl x509 -req -in "$T/ca.csr" -signkey "$T/ca.key" -sha1 -days 7300 -set_serial 1 \
  -extfile "$T/ext.cnf" -extensions ca -out ca_rsa.pem 2>/dev/null
openssl req -config "$T/req.cnf" -new -key "$T/dsa.key" -subj "/C=US/O=Example Corp/CN=Example DSA CA" -out "$T/cadsa.csr"
openssl x509 -req -in "$T/cadsa.csr" -signkey "$T/dsa.key" -sha1 -days 7300 -set_serial 2 \
  -extfile "$T/ext.cnf" -extensions cadsa -out ca_dsa.pem 2>/dev/null

sign() { # out ca cakey serial md subject [section]
  openssl req -config "$T/req.cnf" -new -key "$T/ee.key" -subj "$6" -out "$T/ee.csr"
  if [ $# -ge 7 ]; then
    openssl x509 -req -in "$T/ee.csr" -CA "$2" -CAkey "$3" -set_serial "$4" -"$5" -days 3650 \
      -extfile "$T/ext.cnf" -extensions "$7" -out "$1" 2>/dev/null
  else
    openssl x509 -req -in "$T/ee.csr" -CA "$2" -CAkey "$3" -set_serial "$4" -"$5" -days 3650 -out "$1" 2>/dev/null
  fi
}
sign v1_md5.pem ca_rsa.pem "$T/ca.key" 0x0100 md5 "/C=US/O=Example Corp/CN=Joe User/emailAddress=Joe.User@Example.COM"
sign ee_dsa.pem ca_dsa.pem "$T/dsa.key" 0x00ff01 sha1 "/C=US/O=Example Corp/CN=Alt User" eedsa
sign ee_ext.pem ca_rsa.pem "$T/ca.key" 1234567890123456789 sha1 "/C=US/ST=California/L=Mountain View/O=Example Corp/CN=www.example.net" eeext
sign known_crit.pem ca_rsa.pem "$T/ca.key" 5 sha1 "/C=US/O=Example Corp/CN=Known Critical" known
sign unknown_crit.pem ca_rsa.pem "$T/ca.key" 6 sha1 "/C=US/O=Example Corp/CN=Unknown Critical" unknown
sign pathlen.pem ca_rsa.pem "$T/ca.key" 7 sha1 "/C=US/O=Example Corp/0.9.2342.19200300.100.1.3=Mail.User@Example.COM/CN=Mail User" pathlen

card() { # out privilege-byte
  cat > "$T/card.cnf" <<CNF
asn1=SEQUENCE:cert
[cert]
tbs=SEQUENCE:tbs
alg=SEQUENCE:sigalg
sig=FORMAT:HEX,BITSTRING:00
[tbs]
ver=EXPLICIT:0,INTEGER:2
serial=INTEGER:0x1234
alg=SEQUENCE:sigalg
issuer=SEQUENCE:name
validity=SEQUENCE:validity
subject=SEQUENCE:name
spki=SEQUENCE:spki
[sigalg]
oid=OID:1.2.840.10040.4.3
[name]
rdn=SET:cnrdn
[cnrdn]
cn=SEQUENCE:cn
[cn]
oid=OID:commonName
val=PRINTABLESTRING:Card Holder
[validity]
nb=UTCTIME:200101000000Z
na=UTCTIME:491231235959Z
[spki]
alg=SEQUENCE:missialg
key=FORMAT:HEX,BITSTRING:0101112233445566778805000004aabbccdd0102${2}0004deadbeef
[missialg]
oid=OID:2.16.840.1.101.2.1.1.19
CNF
  openssl asn1parse -genconf "$T/card.cnf" -noout -out "$1"
}
card card_ca.der 30
card card_user.der 00
