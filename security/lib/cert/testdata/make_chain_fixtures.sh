#!/bin/sh
# Regenerates the chain-verification fixtures with the OpenSSL command line
# (RSA 1024, SHA-1, which the tests' verifier checks; names in
# PrintableString). Every certificate starts at the moment the script runs;
# the tests verify 30 days after ch_root's not-before, so the one-day
# certificates are expired then.
#   ch_root.pem        "Chain Root", self-signed CA
#   ch_int.pem         "Chain Int", CA under the root
#   ch_leaf.pem        www.example.com under ch_int (SAN DNS:www.example.com)
#   ch_leaf_exp.pem    the same name, valid one day
#   ch_int_exp.pem     "Chain Int Exp", CA under the root valid one day
#   ch_leaf_intexp.pem a leaf of ch_int_exp
#   ch_leaf_badsig.pem ch_leaf with the last byte of its signature changed
#   ch_other.pem       "Chain Other", a CA the tests never store
#   ch_leaf_orphan.pem a leaf of ch_other
#   ch_noca.pem        "Chain NoCA", CA:FALSE under the root, keyCertSign
#   ch_leaf_noca.pem   a leaf of ch_noca
#   ch_up0.pem, ch_lo0a.pem   path length 0 over path length 0
#   ch_leaf_p00.pem    a leaf of ch_lo0a
#   ch_up1.pem, ch_lo0b.pem   path length 1 over path length 0
#   ch_leaf_p10.pem    a leaf of ch_lo0b
#   ch_nc.pem          "Chain NC", permitted DNS www.example.com only
#   ch_leaf_nc_ok.pem  SAN DNS:www.example.com under ch_nc
#   ch_leaf_nc_bad.pem SAN DNS:www.example.net under ch_nc
#   ch_leaf_nc_cn.pem CN=www.example.org, no SAN, under ch_nc
#   ch_leaf_rev.pem    serial 66 under ch_int
#   ch_int_crl.pem     ch_int's revocation list naming serial 66 (key compromise; 3650 days)
#   ch_self.pem        "Chain Self", a self-signed CA the tests store without trust
#   ch_leaf_self.pem   a leaf of ch_self
#   ch_xa.pem, ch_xb.pem  "Chain Cross A" issued by "Chain Cross B" and the
#                      other way round (a cross-signed cycle)
#   ch_nick.pem        "Chain Nick", a CA under the root carrying the nickname
#                      "Nick CA" (an other name of the nickname type)
#   ch_user_old.pem, ch_user_new.pem  two certificates of "Chain User" under
#                      ch_int: 2026-01-01 .. 2040-01-01 and 2026-06-01 ..
#                      2030-01-01 (the newer one expires first)
#   ch_evil.pem        a self-signed CA whose database key is 212 bytes (a
#                      16-byte serial, a 196-byte issuer): the refused-key tests
# Run from this directory; needs openssl and python3.
set -eu
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
cat > "$T/x.cnf" <<CNF
[req]
distinguished_name=dn
string_mask=default
[dn]
[ca]
basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
[root]
basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash
[pl0]
basicConstraints=critical,CA:TRUE,pathlen:0
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
[pl1]
basicConstraints=critical,CA:TRUE,pathlen:1
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
[noca]
basicConstraints=critical,CA:FALSE
keyUsage=critical,keyCertSign,digitalSignature
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
[nc]
basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
nameConstraints=critical,permitted;DNS:www.example.com
[nick]
basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
subjectAltName=otherName:2.16.840.1.119999.7.1;IA5STRING:Nick CA
[leaf]
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
subjectAltName=DNS:www.example.com
[leaf_nosan]
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
[leaf_net]
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
subjectAltName=DNS:www.example.net
CNF
SERIAL=100
# issue out issuer subject section days [serial]
issue() {
  openssl genrsa -out "$T/$1.key" 1024 2>/dev/null
  openssl req -config "$T/x.cnf" -new -key "$T/$1.key" -subj "$3" -out "$T/$1.csr"
  SERIAL=$((SERIAL + 1))
  openssl x509 -req -in "$T/$1.csr" -CA "$T/$2.pem" -CAkey "$T/$2.key" -set_serial "${6:-$SERIAL}" -sha1 \
    -days "$5" -extfile "$T/x.cnf" -extensions "$4" -out "$T/$1.pem" 2>/dev/null
  cp "$T/$1.pem" "ch_$1.pem"
}
selfsigned() { # name subject
  openssl genrsa -out "$T/$1.key" 1024 2>/dev/null
  openssl req -config "$T/x.cnf" -new -x509 -key "$T/$1.key" -subj "$2" -sha1 -days 7000 -set_serial 1 \
    -extensions root -out "$T/$1.pem"
  cp "$T/$1.pem" "ch_$1.pem"
}
selfsigned root '/O=Chain Test/CN=Chain Root'
selfsigned other '/O=Chain Test/CN=Chain Other'
selfsigned self '/O=Chain Test/CN=Chain Self'
issue int root '/O=Chain Test/CN=Chain Int' ca 6000
issue leaf int '/O=Chain Test/CN=www.example.com' leaf 5000
issue leaf_exp int '/O=Chain Test/CN=www.example.com' leaf 1
issue int_exp root '/O=Chain Test/CN=Chain Int Exp' ca 1
issue leaf_intexp int_exp '/O=Chain Test/CN=www.example.com' leaf 5000
issue leaf_orphan other '/O=Chain Test/CN=www.example.com' leaf 5000
issue noca root '/O=Chain Test/CN=Chain NoCA' noca 6000
issue leaf_noca noca '/O=Chain Test/CN=www.example.com' leaf 5000
issue up0 root '/O=Chain Test/CN=Chain Upper 0' pl0 6000
issue lo0a up0 '/O=Chain Test/CN=Chain Lower 0a' pl0 6000
issue leaf_p00 lo0a '/O=Chain Test/CN=www.example.com' leaf 5000
issue up1 root '/O=Chain Test/CN=Chain Upper 1' pl1 6000
issue lo0b up1 '/O=Chain Test/CN=Chain Lower 0b' pl0 6000
issue leaf_p10 lo0b '/O=Chain Test/CN=www.example.com' leaf 5000
issue nc root '/O=Chain Test/CN=Chain NC' nc 6000
issue leaf_nc_ok nc '/O=Chain Test/CN=www.example.com' leaf 5000
issue leaf_nc_bad nc '/O=Chain Test/CN=www.example.net' leaf_net 5000
issue leaf_nc_cn nc '/O=Chain Test/CN=www.example.org' leaf_nosan 5000
issue leaf_rev int '/O=Chain Test/CN=www.example.com' leaf 5000 66
issue leaf_self self '/O=Chain Test/CN=www.example.com' leaf 5000
O=$(printf '%064d' 0 | tr 0 o); U=$(printf '%064d' 0 | tr 0 u); C=$(printf '%032d' 0 | tr 0 c)
openssl genrsa -out "$T/evil.key" 1024 2>/dev/null
openssl req -config "$T/x.cnf" -new -x509 -key "$T/evil.key" -subj "/O=$O/OU=$U/CN=$C" -sha1 -days 7000 \
  -set_serial 0x40112233445566778899aabbccddeeff -extensions root -out ch_evil.pem
issue nick root '/O=Chain Test/CN=Chain Nick' nick 6000
selfsigned xb0 '/O=Chain Test/CN=Chain Cross B'
rm -f ch_xb0.pem
issue xa xb0 '/O=Chain Test/CN=Chain Cross A' ca 6000
cp "$T/xb0.key" "$T/xb.key"
openssl req -config "$T/x.cnf" -new -key "$T/xb.key" -subj '/O=Chain Test/CN=Chain Cross B' -out "$T/xb.csr"
openssl x509 -req -in "$T/xb.csr" -CA "$T/xa.pem" -CAkey "$T/xa.key" -set_serial 99 -sha1 -days 6000 \
  -extfile "$T/x.cnf" -extensions ca -out ch_xb.pem 2>/dev/null
# A changed signature byte.
openssl x509 -in ch_leaf.pem -outform DER -out "$T/leaf.der"
python3 -c "import sys; b=bytearray(open(sys.argv[1],'rb').read()); b[-1]^=1; open(sys.argv[1],'wb').write(b)" "$T/leaf.der"
openssl x509 -inform DER -in "$T/leaf.der" -out ch_leaf_badsig.pem
# ch_int's list revoking serial 66.
mkdir -p "$T/ca"
cp "$T/leaf_rev.pem" "$T/ca/"
: > "$T/ca/index.txt"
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
echo 01 > "$T/ca/crlnumber"
openssl ca -config "$T/ca.cnf" -crl_reason keyCompromise -revoke "$T/leaf_rev.pem" -keyfile "$T/int.key" -cert "$T/int.pem" 2>/dev/null
openssl ca -config "$T/ca.cnf" -gencrl -keyfile "$T/int.key" -cert "$T/int.pem" -out ch_int_crl.pem 2>/dev/null
# Two certificates of one subject with chosen dates.
mkdir -p "$T/u"
: > "$T/u/index.txt"
cat > "$T/u.cnf" <<CNF
[ca]
default_ca=u
[u]
database=$T/u/index.txt
new_certs_dir=$T/u
serial=$T/u/serial
default_md=sha1
policy=any
string_mask=default
unique_subject=no
email_in_dn=no
[any]
commonName=supplied
organizationName=optional
CNF
echo 50 > "$T/u/serial"
openssl genrsa -out "$T/user.key" 1024 2>/dev/null
openssl req -config "$T/x.cnf" -new -key "$T/user.key" -subj '/O=Chain Test/CN=Chain User' -out "$T/user.csr"
user() { # out start end
  openssl ca -config "$T/u.cnf" -batch -notext -in "$T/user.csr" -cert "$T/int.pem" -keyfile "$T/int.key" \
    -startdate "$2" -enddate "$3" -extfile "$T/x.cnf" -extensions leaf -out "$1" 2>/dev/null
}
user ch_user_old.pem 20260101000000Z 20400101000000Z
user ch_user_new.pem 20260601000000Z 20300101000000Z
