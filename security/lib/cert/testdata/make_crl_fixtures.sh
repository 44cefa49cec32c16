#!/bin/sh
# Regenerates the revocation-list fixtures with the OpenSSL command line
# (every list signed with SHA-1, which the tests' verifier checks):
#   crl_ca.pem          "Crl Test CA", critical key usage keyCertSign, cRLSign
#   crl_nosign_ca.pem   "Crl NoSign CA", critical key usage keyCertSign only
#   crl_ca3.pem         "Crl Third CA" (the tests leave it out of the database
#                       to make an unknown issuer)
#   crl_leaf_revoked.pem, crl_leaf_reason.pem, crl_leaf_good.pem
#                       certificates of crl_ca, serials 10, 12 and 11
#   crl_v1.pem          version 1, serial 10 listed, 2026-01-01 .. 2049-12-31
#   crl_v2.pem          version 2 with a CRL number, an authority key ID and
#                       reason codes, serials 10 and 12, 2026-03-01 .. 2040-01-01
#   crl_v2_newer.pem    the same, 2026-06-01 .. 2049-12-31
#   crl_expired.pem     2020-01-01 .. 2021-01-01
#   crl_notyet.pem      2048-01-01 .. 2049-01-01
#   crl_unknown_crit.pem  version 2 with the critical extension 1.2.3.4.5,
#                       2026-07-01 .. 2049-12-31
#   crl_nosign.pem      a list of crl_nosign_ca; crl_ca3.pem's list crl_ca3_list.pem
#   crl_v1_crit.der     crafted, unsigned: version 1 with a critical extension
#   crl_version3.der    crafted, unsigned: a version field of 2
#   krl.der             compromised-key list of crl_ca listing the KMID of
#                       card_user.der (1122334455667788) and another,
#                       2026-01-01 .. 2049-12-31
#   krl_newer.der       the same issuer, 2026-06-01, without that KMID
#   krl_ca3.der         a list of crl_ca3, 2026-09-01
#   krl_expired.der     of crl_ca, 2020-01-01 .. 2021-01-01
# Run from this directory; needs openssl and xxd.
set -eu
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
cat > "$T/req.cnf" <<CNF
[req]
distinguished_name=dn
string_mask=default
[dn]
[ca_ext]
basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash
[nosign_ext]
basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign
subjectKeyIdentifier=hash
CNF
mkca() { # name subject extensions
  openssl genrsa -out "$T/$1.key" 1024 2>/dev/null
  openssl req -config "$T/req.cnf" -new -x509 -key "$T/$1.key" -subj "$2" -sha1 -days 8000 -set_serial 1 \
    -extensions "$3" -out "$T/$1.pem"
  mkdir -p "$T/$1"
  : > "$T/$1/index.txt"
  echo 10 > "$T/$1/serial"
  echo 01 > "$T/$1/crlnumber"
  for v in v1 v2 unk; do
    case $v in
      v2) extra='crlnumber=$dir/crlnumber
crl_extensions=v2exts' ;;
      unk) extra='crlnumber=$dir/crlnumber
crl_extensions=unkexts' ;;
      *) extra= ;;
    esac
    cat > "$T/$1-$v.cnf" <<CNF
[ca]
default_ca=x
[x]
dir=$T/$1
database=\$dir/index.txt
serial=\$dir/serial
new_certs_dir=\$dir
certificate=$T/$1.pem
private_key=$T/$1.key
$extra
default_md=sha1
policy=any
string_mask=default
unique_subject=no
[any]
commonName=supplied
organizationName=optional
countryName=optional
[v2exts]
authorityKeyIdentifier=keyid
[unkexts]
1.2.3.4.5=critical,DER:05:00
CNF
  done
}
mkca ca "/C=US/O=Example Corp/CN=Crl Test CA" ca_ext
mkca nosign "/C=US/O=Example Corp/CN=Crl NoSign CA" nosign_ext
mkca ca3 "/C=US/O=Example Corp/CN=Crl Third CA" ca_ext
cp "$T/ca.pem" crl_ca.pem
cp "$T/nosign.pem" crl_nosign_ca.pem
cp "$T/ca3.pem" crl_ca3.pem
openssl genrsa -out "$T/ee.key" 1024 2>/dev/null
leaf() { # out common-name
  openssl req -config "$T/req.cnf" -new -key "$T/ee.key" -subj "/C=US/O=Example Corp/CN=$2" -out "$T/ee.csr"
  openssl ca -batch -notext -config "$T/ca-v1.cnf" -in "$T/ee.csr" -days 3650 -out "$T/out.pem" 2>/dev/null
  openssl x509 -in "$T/out.pem" -out "$1"
}
leaf crl_leaf_revoked.pem "Revoked Leaf"
leaf crl_leaf_good.pem "Good Leaf"
leaf crl_leaf_reason.pem "Reason Leaf"
gencrl() { # out ca config last next
  openssl ca -config "$T/$2-$3.cnf" -gencrl -crl_lastupdate "$4" -crl_nextupdate "$5" -out "$T/crl.pem" 2>/dev/null
  openssl crl -in "$T/crl.pem" -out "$1"
}
openssl ca -config "$T/ca-v1.cnf" -revoke crl_leaf_revoked.pem 2>/dev/null
gencrl crl_v1.pem ca v1 260101000000Z 491231000000Z
openssl ca -config "$T/ca-v1.cnf" -revoke crl_leaf_reason.pem -crl_reason keyCompromise 2>/dev/null
gencrl crl_v2.pem ca v2 260301000000Z 400101000000Z
gencrl crl_v2_newer.pem ca v2 260601000000Z 491231000000Z
gencrl crl_expired.pem ca v2 200101000000Z 210101000000Z
gencrl crl_notyet.pem ca v2 480101000000Z 490101000000Z
gencrl crl_unknown_crit.pem ca unk 260701000000Z 491231000000Z
gencrl crl_nosign.pem nosign v2 260101000000Z 491231000000Z
gencrl crl_ca3_list.pem ca3 v2 260101000000Z 491231000000Z

# Hand-made lists: the body from an asn1parse configuration.
NAME='[name]
c=SET:c
o=SET:o
cn=SET:cn
[c]
a=SEQUENCE:c_atv
[c_atv]
t=OID:countryName
v=PRINTABLESTRING:US
[o]
a=SEQUENCE:o_atv
[o_atv]
t=OID:organizationName
v=PRINTABLESTRING:Example Corp
[cn]
a=SEQUENCE:cn_atv
[cn_atv]
t=OID:commonName
v=PRINTABLESTRING:'
ALG='[alg]
oid=OID:sha1WithRSAEncryption
null=NULL'
crafted() { # out version-line extensions-line
  cat > "$T/c.cnf" <<CNF
asn1=SEQUENCE:crl
[crl]
tbs=SEQUENCE:tbs
alg=SEQUENCE:alg
sig=FORMAT:HEX,BITSTRING:00
[tbs]
$2
alg=SEQUENCE:alg
issuer=SEQUENCE:name
this=UTCTIME:260101000000Z
next=UTCTIME:491231000000Z
$3
[exts]
e=SEQUENCE:ext
[ext]
oid=OID:1.2.3.4.5
crit=BOOLEAN:TRUE
val=FORMAT:HEX,OCTETSTRING:0500
$ALG
${NAME}Crl Test CA
CNF
  openssl asn1parse -genconf "$T/c.cnf" -noout -out "$1"
}
crafted crl_v1_crit.der "" "exts=EXPLICIT:0,SEQUENCE:exts"
crafted crl_version3.der "ver=INTEGER:2" ""

# DER length octets of a byte count.
derlen() {
  if [ "$1" -lt 128 ]; then printf '%02x' "$1"
  elif [ "$1" -lt 256 ]; then printf '81%02x' "$1"
  else printf '82%04x' "$1"; fi
}
krl() { # out ca-name issuer-cn this next kmid...
  out=$1 ca=$2 cn=$3 this=$4 next=$5
  shift 5
  {
    echo "asn1=SEQUENCE:tbs"
    echo "[tbs]"
    echo "alg=SEQUENCE:alg"
    echo "issuer=SEQUENCE:name"
    echo "this=UTCTIME:$this"
    echo "next=UTCTIME:$next"
    echo "entries=SEQUENCE:entries"
    echo "[entries]"
    i=0
    for k in "$@"; do i=$((i + 1)); echo "e$i=SEQUENCE:e$i"; done
    i=0
    for k in "$@"; do
      i=$((i + 1))
      printf '[e%s]\nkey=FORMAT:HEX,OCTETSTRING:%s\ndate=UTCTIME:250601000000Z\n' "$i" "$k"
    done
    echo "$ALG"
    echo "${NAME}$cn"
  } > "$T/k.cnf"
  openssl asn1parse -genconf "$T/k.cnf" -noout -out "$T/tbs.der"
  openssl dgst -sha1 -sign "$T/$ca.key" -out "$T/sig.bin" "$T/tbs.der"
  sig=$(xxd -p "$T/sig.bin" | tr -d '\n')
  siglen=$(( $(wc -c < "$T/sig.bin") + 1 ))
  tbs=$(xxd -p "$T/tbs.der" | tr -d '\n')
  body="${tbs}300d06092a864886f70d010105050003$(derlen $siglen)00$sig"
  bodylen=$(( ${#body} / 2 ))
  echo "30$(derlen $bodylen)$body" | xxd -r -p > "$out"
}
krl krl.der ca "Crl Test CA" 260101000000Z 491231000000Z 1122334455667788 0102030405060708
krl krl_newer.der ca "Crl Test CA" 260601000000Z 491231000000Z 0102030405060708
krl krl_ca3.der ca3 "Crl Third CA" 260901000000Z 491231000000Z 0102030405060708
krl krl_expired.der ca "Crl Test CA" 200101000000Z 210101000000Z 1122334455667788
