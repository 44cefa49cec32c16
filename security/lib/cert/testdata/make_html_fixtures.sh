#!/bin/sh
# Regenerates the fixtures of the certificate HTML tests with the OpenSSL
# command line (names in PrintableString, T61String or IA5String):
#   html_plain.pem   RSA certificate signed by a CA of the script, no comment,
#                    no logo, OU "A" then OU "B", locality, state and country
#   html_notice.pem  a user-notice comment and the SSL server-name extension
#   html_logo.pem    the subject-logo and issuer-logo extensions
#   html_hostile.pem markup in CN, O, OU, the server name and the comment;
#                    both logo extensions (the test gives it a hostile nickname)
#   html_card.der    a crafted card (Fortezza) certificate: clearance 0x08,
#                    message privileges 0x48, certificate privileges 0x01
# Run from this directory; needs openssl.
set -eu
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
openssl genrsa -out "$T/ca.key" 2048 2>/dev/null
openssl genrsa -out "$T/ee.key" 2048 2>/dev/null
cat > "$T/req.cnf" <<CNF
[req]
distinguished_name=dn
string_mask=default
[dn]
CNF
NOTICE='Issued for the tests of the certificate page only.'
HOSTILE_NOTICE='</textarea><script>document.title="pwned-comment"</script> & <b>bold</b> "q" '"'"'s'"'"''
SERVER='<img src=x onerror="document.title=1">&amp;'
ia5() { printf '16%02x' ${#1}; printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }
cat > "$T/ext.cnf" <<CNF
[ca]
basicConstraints=critical,CA:TRUE
[notice]
certificatePolicies=@pol
2.16.840.1.119999.1.12=DER:$(ia5 www.example.net)
[pol]
policyIdentifier=2.16.840.1.113733.1.7.1.1
userNotice.1=@un
[un]
explicitText="$NOTICE"
[logo]
2.16.840.937.1.2=DER:$(ia5 http://logo.example.net/issuer.gif)
2.16.840.937.1.3=DER:$(ia5 http://logo.example.net/subject.gif)
[hostile]
2.16.840.937.1.2=DER:$(ia5 http://logo.example.net/issuer.gif)
2.16.840.937.1.3=DER:$(ia5 http://logo.example.net/subject.gif)
2.16.840.1.119999.1.12=DER:$(ia5 "$SERVER")
2.16.840.1.119999.1.13=DER:$(ia5 "$HOSTILE_NOTICE")
CNF
openssl req -config "$T/req.cnf" -new -x509 -key "$T/ca.key" -sha256 -days 7300 -set_serial 1 \
  -subj "/C=US/O=Example Corp/CN=Example Page CA" -extensions ca -config "$T/req.cnf" -out "$T/ca.pem" 2>/dev/null || {
  openssl req -config "$T/req.cnf" -new -key "$T/ca.key" -subj "/C=US/O=Example Corp/CN=Example Page CA" -out "$T/ca.csr"
  openssl x509 -req -in "$T/ca.csr" -signkey "$T/ca.key" -sha256 -days 7300 -set_serial 1 \
    -extfile "$T/ext.cnf" -extensions ca -out "$T/ca.pem" 2>/dev/null
}
sign() { # out serial subject [section]
  openssl req -config "$T/req.cnf" -new -key "$T/ee.key" -subj "$3" -out "$T/ee.csr"
  if [ $# -ge 4 ]; then
    openssl x509 -req -in "$T/ee.csr" -CA "$T/ca.pem" -CAkey "$T/ca.key" -set_serial "$2" -sha256 -days 3650 \
      -extfile "$T/ext.cnf" -extensions "$4" -out "$1" 2>/dev/null
  else
    openssl x509 -req -in "$T/ee.csr" -CA "$T/ca.pem" -CAkey "$T/ca.key" -set_serial "$2" -sha256 -days 3650 \
      -out "$1" 2>/dev/null
  fi
}
sign html_plain.pem 0x00c0ffee \
  "/C=US/ST=California/L=Mountain View/O=Example Corp/OU=A/OU=B/CN=Plain Server/emailAddress=plain@example.net"
sign html_notice.pem 0x0a0b "/C=US/O=Example Corp/CN=Notice Server" notice
sign html_logo.pem 0x0c "/C=US/O=Example Corp/CN=Logo Server" logo
sign html_hostile.pem 0x0d \
  "/C=US/O=<\/textarea><b>Org<\/b>/OU=<script>document.title='pwned-ou'<\/script>/CN=<script>document.title=\"pwned\"<\/script> & 'x' \"y\"" \
  hostile

cat > "$T/card.cnf" <<CNF
asn1=SEQUENCE:cert
[cert]
tbs=SEQUENCE:tbs
alg=SEQUENCE:sigalg
sig=FORMAT:HEX,BITSTRING:00
[tbs]
ver=EXPLICIT:0,INTEGER:2
serial=INTEGER:0x5678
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
key=FORMAT:HEX,BITSTRING:0101112233445566778808480004aabbccdd0102010004deadbeef
[missialg]
oid=OID:2.16.840.1.101.2.1.1.19
params=SEQUENCE:pqg
[pqg]
p=INTEGER:0x17
q=INTEGER:0x0b
g=INTEGER:0x04
CNF
openssl asn1parse -genconf "$T/card.cnf" -noout -out html_card.der
