#!/bin/sh
# Regenerates the card (MISSI) chain fixtures: certificates crafted with
# `openssl asn1parse -genconf` (their signatures are empty: the tests verify
# them without signature checks) and one RSA CA made by `openssl req`.
# Names are UTF8String common names. Card keys are MISSI DSS blobs; the
# privilege byte is the certificate-privilege field of the key.
#   fz_root.der      "Card Root", self-issued, privilege 0x20 (policy
#                    creation authority), with DSS parameters
#   fz_ca.der        "Card CA" under fz_root, privilege 0x10 (certificate
#                    authority), no parameters (inherited)
#   fz_user.der      "Card User" under fz_ca, privilege 0x00, KMID
#                    1122334455667788 (listed by crl's krl.der)
#   fz_user2.der     "Card User Two" under fz_ca, KMID 2222222222222222
#   fz_plain.der     "Card Plain" under fz_root, privilege 0x00 (no CA right)
#   fz_user_plain.der  a user under fz_plain
#   fz_sub.der       "Card Sub CA" under fz_ca, privilege 0x10
#   fz_user_sub.der  a user under fz_sub (fz_ca would have to be 0x20)
#   fz_listed.der    "Card Listed CA" under fz_root, privilege 0x10, KMID
#                    0102030405060708 (listed by krl.der)
#   fz_user_listed.der  a user under fz_listed
#   fz_bare.der      "Card Bare Root", self-issued, privilege 0x30, no
#                    parameters (its key cannot be read)
#   fz_user_bare.der a user with its own parameters under fz_bare
#   fz_rsa_ca.pem    "Card RSA CA", a self-signed RSA CA
#   fz_user_rsa.der  a card user under fz_rsa_ca
#   fz_kea_agree.der a KEA-key server under fz_rsa_ca, key usage
#                    keyAgreement only
#   fz_kea_encipher.der the same with keyEncipherment only
# Run from this directory; needs openssl.
set -eu
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT

# out serial subject issuer key-section [extensions]
craft() {
  cat > "$T/c.cnf" <<CNF
asn1=SEQUENCE:cert
[cert]
tbs=SEQUENCE:tbs
alg=SEQUENCE:sigalg
sig=FORMAT:HEX,BITSTRING:00
[tbs]
ver=EXPLICIT:0,INTEGER:2
serial=INTEGER:$2
alg=SEQUENCE:sigalg
issuer=SEQUENCE:issuer
validity=SEQUENCE:validity
subject=SEQUENCE:subject
spki=SEQUENCE:spki
${6:-}
[sigalg]
oid=OID:1.2.840.10040.4.3
[subject]
rdn=SET:srdn
[srdn]
cn=SEQUENCE:scn
[scn]
oid=OID:commonName
val=UTF8:$3
[issuer]
rdn=SET:irdn
[irdn]
cn=SEQUENCE:icn
[icn]
oid=OID:commonName
val=UTF8:$4
[validity]
nb=UTCTIME:200101000000Z
na=UTCTIME:491231235959Z
$5
[params]
p=INTEGER:0x00e3a1c5f0b7d9
q=INTEGER:0x00c1f3
g=INTEGER:0x02
[exts]
ku=SEQUENCE:kuext
[kuext]
oid=OID:keyUsage
crit=BOOLEAN:true
CNF
  cat "$T/c.cnf" "$T/extra.cnf" > "$T/all.cnf"
  openssl asn1parse -genconf "$T/all.cnf" -noout -out "$1"
}

# card key section: kmid privilege with-parameters(yes|no)
cardkey() {
  printf '[spki]\nalg=SEQUENCE:alg\nkey=FORMAT:HEX,BITSTRING:0101%s0500000401020304%s%s0004deadbeef\n[alg]\noid=OID:2.16.840.1.101.2.1.1.19\n' \
    "$1" 0102 "$2"
  if [ "$3" = yes ]; then printf 'params=SEQUENCE:params\n'; fi
}

: > "$T/extra.cnf"
craft fz_root.der 0x20 "Card Root" "Card Root" "$(cardkey 0a0a0a0a0a0a0a0a 20 yes)"
craft fz_ca.der 0x21 "Card CA" "Card Root" "$(cardkey 0b0b0b0b0b0b0b0b 10 no)"
craft fz_user.der 0x22 "Card User" "Card CA" "$(cardkey 1122334455667788 00 no)"
craft fz_user2.der 0x23 "Card User Two" "Card CA" "$(cardkey 2222222222222222 00 no)"
craft fz_plain.der 0x24 "Card Plain" "Card Root" "$(cardkey 0c0c0c0c0c0c0c0c 00 no)"
craft fz_user_plain.der 0x25 "Card User Plain" "Card Plain" "$(cardkey 2323232323232323 00 no)"
craft fz_sub.der 0x26 "Card Sub CA" "Card CA" "$(cardkey 0d0d0d0d0d0d0d0d 10 no)"
craft fz_user_sub.der 0x27 "Card User Sub" "Card Sub CA" "$(cardkey 2424242424242424 00 no)"
craft fz_listed.der 0x2a "Card Listed CA" "Card Root" "$(cardkey 0102030405060708 10 no)"
craft fz_user_listed.der 0x2b "Card User Listed" "Card Listed CA" "$(cardkey 2727272727272727 00 no)"
craft fz_bare.der 0x28 "Card Bare Root" "Card Bare Root" "$(cardkey 0e0e0e0e0e0e0e0e 30 no)"
craft fz_user_bare.der 0x29 "Card User Bare" "Card Bare Root" "$(cardkey 2525252525252525 00 yes)"

cat > "$T/req.cnf" <<CNF
[req]
distinguished_name=dn
string_mask=utf8only
[dn]
[ca]
basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
CNF
openssl req -x509 -new -newkey rsa:1024 -nodes -keyout "$T/rsa.key" -subj "/CN=Card RSA CA" -utf8 \
  -config "$T/req.cnf" -extensions ca -set_serial 0x30 -days 9000 -sha1 -out fz_rsa_ca.pem 2>/dev/null
craft fz_user_rsa.der 0x31 "Card User RSA" "Card RSA CA" "$(cardkey 2626262626262626 00 yes)"

keakey='[spki]
alg=SEQUENCE:alg
key=FORMAT:HEX,BITSTRING:02020102
[alg]
oid=OID:2.16.840.1.101.2.1.1.10
params=FORMAT:HEX,OCTETSTRING:0102030405060708090a'
printf 'val=OCTWRAP,FORMAT:BITLIST,BITSTRING:4\n' > "$T/extra.cnf"
craft fz_kea_agree.der 0x32 "kea.example.com" "Card RSA CA" "$keakey" "ext=EXPLICIT:3,SEQUENCE:exts"
printf 'val=OCTWRAP,FORMAT:BITLIST,BITSTRING:2\n' > "$T/extra.cnf"
craft fz_kea_encipher.der 0x33 "kea.example.com" "Card RSA CA" "$keakey" "ext=EXPLICIT:3,SEQUENCE:exts"
