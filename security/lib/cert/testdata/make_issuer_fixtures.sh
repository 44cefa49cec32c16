#!/bin/sh
# Regenerates the issuer-lookup fixtures with the OpenSSL command line:
#   iss_ca1.pem, iss_ca2.pem, iss_ca3.pem
#                      three self-signed CAs of one subject "Issuer Test CA"
#                      with their own keys, valid from 2020, 2021, 2019 (ca2
#                      is the newest)
#   iss_leaf_keyid.pem signed by ca1, authority key ID by key identifier
#   iss_leaf_isn.pem   signed by ca1, authority key ID by issuer and serial
#   iss_leaf_noaki.pem signed by ca1, no authority key ID
#   iss_leaf_ca3.pem   signed by ca3 (kept out of the store), key identifier
#   iss_expired.pem    an intermediate CA signed by ca1, valid 2010-2011 only
#   iss_leaf_exp.pem   signed by that intermediate
#   iss_dsa_ca.pem     self-signed DSA CA (with its p, q, g)
#   iss_dsa_noparams.der     a DSA certificate "issued" by iss_dsa_ca whose
#                            key has no parameters (crafted: its signature is
#                            not checked by these tests)
#   iss_dsa_selfnoparams.der the same, self-issued
# Run from this directory; needs openssl.
set -eu
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
cat > "$T/req.cnf" <<CNF
[req]
distinguished_name=dn
string_mask=default
[dn]
[ca]
basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash
authorityKeyIdentifier=none
[keyid]
authorityKeyIdentifier=keyid:always
subjectKeyIdentifier=none
[isn]
authorityKeyIdentifier=issuer:always
subjectKeyIdentifier=none
[noaki]
authorityKeyIdentifier=none
subjectKeyIdentifier=none
[inter]
basicConstraints=critical,CA:TRUE
subjectKeyIdentifier=hash
authorityKeyIdentifier=none
CNF
SUBJ="/C=US/O=Example Corp/CN=Issuer Test CA"
for n in 1 2 3; do
  openssl genrsa -out "$T/ca$n.key" 1024 2>/dev/null
  openssl req -config "$T/req.cnf" -new -key "$T/ca$n.key" -subj "$SUBJ" -out "$T/ca$n.csr"
  mkdir -p "$T/db$n"
  : > "$T/db$n/index.txt"
  # Serials apart, so that no two certificates of one issuer name share a
  # database key (serial and issuer).
  echo ${n}001 > "$T/db$n/serial"
  cat > "$T/ca$n.cnf" <<CNF
[ca]
default_ca=x
[x]
dir=$T/db$n
database=\$dir/index.txt
serial=\$dir/serial
new_certs_dir=\$dir
private_key=$T/ca$n.key
default_md=sha256
policy=any
string_mask=default
unique_subject=no
copy_extensions=none
[any]
commonName=supplied
organizationName=optional
countryName=optional
CNF
done
selfsign() { # n start end
  openssl ca -batch -notext -selfsign -config "$T/ca$1.cnf" -keyfile "$T/ca$1.key" -in "$T/ca$1.csr" \
    -startdate "$2" -enddate "$3" -extfile "$T/req.cnf" -extensions ca -out "$T/out.pem" 2>/dev/null
  openssl x509 -in "$T/out.pem" -out "iss_ca$1.pem"
}
selfsign 1 200101000000Z 400101000000Z
selfsign 2 210101000000Z 410101000000Z
selfsign 3 190101000000Z 390101000000Z
openssl genrsa -out "$T/ee.key" 512 2>/dev/null
leaf() { # out ca-number extensions subject [start end]
  openssl req -config "$T/req.cnf" -new -key "$T/ee.key" -subj "$4" -out "$T/leaf.csr"
  openssl ca -batch -notext -config "$T/ca$2.cnf" -cert "iss_ca$2.pem" -in "$T/leaf.csr" \
    -startdate "${5:-200601000000Z}" -enddate "${6:-390101000000Z}" \
    -extfile "$T/req.cnf" -extensions "$3" -out "$T/out.pem" 2>/dev/null
  openssl x509 -in "$T/out.pem" -out "$1"
}
leaf iss_leaf_keyid.pem 1 keyid "/C=US/O=Example Corp/CN=Leaf By Key ID"
leaf iss_leaf_isn.pem 1 isn "/C=US/O=Example Corp/CN=Leaf By Issuer And Serial"
leaf iss_leaf_noaki.pem 1 noaki "/C=US/O=Example Corp/CN=Leaf Without AKI"
leaf iss_leaf_ca3.pem 3 keyid "/C=US/O=Example Corp/CN=Leaf Of An Unknown CA"
leaf iss_expired.pem 1 inter "/C=US/O=Example Corp/CN=Expired Intermediate" 100101000000Z 110101000000Z
# A leaf of the expired intermediate (whose key is ee.key; x509 -req signs
# whatever the dates).
openssl req -config "$T/req.cnf" -new -key "$T/ee.key" -subj "/C=US/O=Example Corp/CN=Leaf Of Expired" -out "$T/le.csr"
openssl x509 -req -in "$T/le.csr" -CA iss_expired.pem -CAkey "$T/ee.key" -set_serial 77 -days 3650 \
  -extfile "$T/req.cnf" -extensions noaki -out iss_leaf_exp.pem 2>/dev/null

# DSA: a CA with parameters, and certificates whose keys have none.
openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -pkeyopt dsa_paramgen_q_bits:160 \
  -out "$T/dsa.param" 2>/dev/null
openssl genpkey -paramfile "$T/dsa.param" -out "$T/dsa.key" 2>/dev/null
openssl req -config "$T/req.cnf" -new -x509 -key "$T/dsa.key" -subj "/C=US/O=Example Corp/CN=Issuer DSA CA" \
  -sha1 -days 7300 -set_serial 5 -extensions ca -out iss_dsa_ca.pem
crafted() { # out issuer-cn subject-cn
  KEYHEX=$(openssl rand -hex 127)
  cat > "$T/c.cnf" <<CNF
asn1=SEQUENCE:cert
[cert]
tbs=SEQUENCE:tbs
alg=SEQUENCE:sigalg
sig=FORMAT:HEX,BITSTRING:00
[tbs]
ver=EXPLICIT:0,INTEGER:2
serial=INTEGER:0x4242
alg=SEQUENCE:sigalg
issuer=SEQUENCE:issuer
validity=SEQUENCE:validity
subject=SEQUENCE:subject
spki=SEQUENCE:spki
[sigalg]
oid=OID:1.2.840.10040.4.3
[issuer]
c=SET:c
o=SET:o
cn=SET:icn
[subject]
c=SET:c
o=SET:o
cn=SET:scn
[c]
a=SEQUENCE:ca
[ca]
oid=OID:countryName
val=PRINTABLESTRING:US
[o]
a=SEQUENCE:oa
[oa]
oid=OID:organizationName
val=PRINTABLESTRING:Example Corp
[icn]
a=SEQUENCE:icna
[icna]
oid=OID:commonName
val=PRINTABLESTRING:$2
[scn]
a=SEQUENCE:scna
[scna]
oid=OID:commonName
val=PRINTABLESTRING:$3
[validity]
nb=UTCTIME:200101000000Z
na=UTCTIME:391231235959Z
[spki]
alg=SEQUENCE:dsaalg
key=FORMAT:HEX,BITSTRING:0281805a$KEYHEX
[dsaalg]
oid=OID:1.2.840.10040.4.1
CNF
  openssl asn1parse -genconf "$T/c.cnf" -noout -out "$1"
}
crafted iss_dsa_noparams.der "Issuer DSA CA" "Inheriting DSA Key"
crafted iss_dsa_selfnoparams.der "Lonely DSA Key" "Lonely DSA Key"
