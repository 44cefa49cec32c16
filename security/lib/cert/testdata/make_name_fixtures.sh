#!/usr/bin/env bash
# Makes the certificates and encodings the name tests read, with the OpenSSL
# command line. Run from this directory; the outputs are kept in the
# repository so the tests do not depend on key generation.
#
#   name_*.der     self-signed certificates whose subjects the text tests read
#                  (string_mask nombstr: PrintableString where the value
#                  allows, else T61String; e-mail addresses in IA5String;
#                  name_utf8* in UTF8String, name_bmp in BMPString)
#   name_*.bin     bare Name encodings built with asn1parse -genconf
#   san_all.der    a certificate whose subjectAltName holds seven name types
#   gennames_x400_edi.bin  a GeneralNames SEQUENCE with an X.400 address and
#                  an EDI party name (OpenSSL's configuration cannot make them)
#   nc_ca.der      a CA certificate with permitted and excluded subtrees
#   nc_minmax.bin  a NameConstraints value whose subtree carries minimum and
#                  maximum
set -euo pipefail
out=$PWD
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out key.pem 2>/dev/null

# cert NAME MASK SUBJECT [extra req options...]
cert() {
  local name=$1 mask=$2 subj=$3
  shift 3
  printf '[req]\ndistinguished_name=dn\nstring_mask=%s\nprompt=no\n[dn]\nCN=x\n' "$mask" > req.cnf
  openssl req -x509 -new -key key.pem -days 3650 -config req.cnf -set_serial 1 \
    -subj "$subj" "$@" -outform DER -out "$out/$name.der"
}

cert name_basic nombstr "/C=US/ST=California/L=Mountain View/O=Acme/OU=Dev/CN=Joe/emailAddress=joe@example.com"
cert name_multivalue nombstr "/C=US/O=Acme, Inc./OU=Dev+CN=Joe Smith" -multivalue-rdn
cert name_t61 nombstr "/C=DE/O=Caf$(printf '\xc3\xa9') M$(printf '\xc3\xbc')ller/CN=Anna" -utf8
cert name_specials nombstr "/C=US/O=R&D Labs/OU=Joe \"JJ\" Smith/CN=a;b" 
cert name_rfc1274 nombstr "/C=US/UID=jdoe/mail=Joe.Doe@Example.COM/CN=Joe Doe"
cert name_blanks nombstr "/O= Leading/OU=Trailing /CN=back\\\\slash"
cert name_utf8 utf8only "/C=US/CN=Joe"
# OpenSSL's default for new names: UTF8String (the country stays printable).
cert name_utf8_intl utf8only "/C=DE/O=Caf$(printf '\xc3\xa9')/CN=Z$(printf '\xc3\xbc')rich $(printf '\xe4\xb8\xad')" -utf8
# pkix: PrintableString where the value allows, else BMPString.
cert name_bmp pkix "/C=DE/O=Caf$(printf '\xc3\xa9') M$(printf '\xc3\xbc')ller/CN=Anna" -utf8
cert name_unknown nombstr "/C=US/serialNumber=1234/CN=Joe"
cert name_short nombstr "/C=US/CN=J"

# A UniversalString common name ("Zürich 中": U+00FC and U+4E2D) under a
# PrintableString country.
cat > univ.cnf <<CNF
asn1 = SEQUENCE:name
[name]
c = SET:c_rdn
cn = SET:cn_rdn
[c_rdn]
ava = SEQUENCE:c_ava
[c_ava]
type = OID:countryName
value = PRINTABLESTRING:CH
[cn_rdn]
ava = SEQUENCE:cn_ava
[cn_ava]
type = OID:commonName
value = FORMAT:UTF8,UNIVERSALSTRING:Z$(printf '\xc3\xbc')rich $(printf '\xe4\xb8\xad')
CNF
openssl asn1parse -genconf univ.cnf -out "$out/name_universal.bin" > /dev/null

# Seven GeneralName types from subjectAltName.
cat > san.cnf <<'CNF'
[req]
distinguished_name = dn
prompt = no
string_mask = nombstr
x509_extensions = ext
[dn]
CN = SAN Holder
[ext]
subjectAltName = @alt
[alt]
email.1 = joe@example.com
DNS.1 = www.example.com
DNS.2 = *.Example.ORG
URI.1 = https://user@www.example.com:8443/path?q=1
IP.1 = 192.0.2.7
IP.2 = 2001:db8::1
RID.1 = 1.2.3.4.5
dirName.1 = dir
otherName.1 = 1.3.6.1.4.1.311.20.2.3;UTF8:joe@example.com
[dir]
C = US
O = Acme
CN = Directory Joe
CNF
openssl req -x509 -new -key key.pem -days 3650 -config san.cnf -set_serial 2 -outform DER -out "$out/san_all.der"

# X.400 address ([3] IMPLICIT ORAddress, reduced to a SEQUENCE holding a
# country) and EDI party name ([5] IMPLICIT SEQUENCE { [1] partyName }).
cat > gn.cnf <<'CNF'
asn1 = SEQUENCE:names
[names]
x400 = IMPLICIT:3,SEQUENCE:oraddr
edi = IMPLICIT:5,SEQUENCE:edi
dns = IMPLICIT:2,IA5STRING:host.example.net
[oraddr]
builtin = SEQUENCE:bsa
[bsa]
country = EXPLICIT:1A,PRINTABLESTRING:US
[edi]
party = EXPLICIT:1,PRINTABLESTRING:Acme EDI
CNF
openssl asn1parse -genconf gn.cnf -out "$out/gennames_x400_edi.bin" > /dev/null

# A CA with name constraints.
cat > nc.cnf <<'CNF'
[req]
distinguished_name = dn
prompt = no
string_mask = nombstr
x509_extensions = ext
[dn]
C = US
O = Acme
CN = Constrained CA
[ext]
basicConstraints = critical, CA:true
nameConstraints = critical, @nc
[nc]
permitted;DNS.1 = *.example.com
permitted;email.1 = example.com
permitted;dirName.1 = permitted_dir
excluded;email.1 = bad.example.com
excluded;DNS.1 = secret.example.com
excluded;dirName.1 = excluded_dir
excluded;URI.1 = *.evil.example
[permitted_dir]
C = US
O = Acme
[excluded_dir]
C = US
O = Acme
OU = Secret
CNF
openssl req -x509 -new -key key.pem -days 3650 -config nc.cnf -set_serial 3 -outform DER -out "$out/nc_ca.der"

# NameConstraints { permittedSubtrees [0] { GeneralSubtree { DNS, [0] 1, [1] 5 } } }
cat > mm.cnf <<'CNF'
asn1 = SEQUENCE:nc
[nc]
permitted = IMPLICIT:0,SEQUENCE:subtrees
[subtrees]
s1 = SEQUENCE:subtree
[subtree]
base = IMPLICIT:2,IA5STRING:example.net
min = IMPLICIT:0,INTEGER:1
max = IMPLICIT:1,INTEGER:5
CNF
openssl asn1parse -genconf mm.cnf -out "$out/nc_minmax.bin" > /dev/null
