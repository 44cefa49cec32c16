#!/usr/bin/env bash
# Makes the test PKI of the SSL tests in DIR with the OpenSSL command line:
# RSA keys, SHA-1 signatures, names as PrintableString except utf8host's,
# which are in OpenSSL's own default, UTF8String.
#
#   make_pki.sh DIR
#
# Every certificate NAME comes as NAME.pem (PEM), NAME.der (DER), NAME.key
# (unencrypted PKCS #8, PEM) and NAME.key.der (the same key as DER):
#   ca           the test CA: "C=US, O=Test PKI, CN=Test CA", RSA 1024,
#                basicConstraints CA:TRUE (critical), keyUsage certSign and
#                CRL sign. Tests trust it for SSL servers and clients.
#   localhost    server "C=US, O=Test PKI, OU=Servers, CN=localhost", RSA 1024,
#                issued by ca; keyUsage digitalSignature and keyEncipherment.
#   localhost512 the same subject with OU=Export Servers, RSA 512, issued by
#                ca (an export server whose key needs no ServerKeyExchange).
#   otherhost    server "C=US, O=Test PKI, OU=Servers, CN=otherhost.example",
#                RSA 1024, issued by ca: trusted, but for another host name.
#   utf8host     server "C=US, O=Test PKI, OU=Serveurs UTF-8 été,
#                CN=localhost", RSA 1024, issued by ca, every name but the
#                country a UTF8String, as OpenSSL makes names by default;
#                keyUsage as localhost's.
#   selfsigned   "C=US, O=Test PKI, OU=Self-Signed, CN=localhost", RSA 1024,
#                issued by itself (no CA extensions): trusted by nothing.
#   client       "C=US, O=Test PKI, OU=Clients, CN=Test Client", RSA 1024,
#                issued by ca; keyUsage digitalSignature and keyEncipherment.
#                No e-mail address anywhere in the name.
#   ca2          a second CA "C=US, O=Other PKI, CN=Untrusted CA", RSA 1024,
#                which no test trusts.
#   untrusted    server "C=US, O=Other PKI, OU=Servers, CN=localhost",
#                RSA 1024, issued by ca2.
#   ncca         a CA under ca, "C=US, O=Test PKI, CN=Excluding CA", RSA 1024,
#                whose name constraints (critical) exclude bad.x.example.
#   badhost      server "C=US, O=Test PKI, OU=Servers, CN=bad.x.example",
#                RSA 1024, issued by ncca: a host its CA keeps out.
#   tlsserver    server "C=US, O=Test PKI, OU=TLS Servers, CN=localhost",
#                RSA 2048, SHA-256, issued by ca, subjectAltName
#                DNS:localhost, DNS:<this machine's host names>,
#                IP:127.0.0.1: for TLS-only peers (slapd's ldaps listener),
#                whose clients refuse SHA-1 signatures and check "localhost"
#                as the machine's own name.
# Also written: chain.pem (localhost then ca) and ".done", last, which marks
# a complete directory and holds this script's checksum: a second run on it
# does nothing, and a run of a changed script makes the files again.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 DIR" >&2
  exit 2
fi
dir=$1
stamp=$(cksum <"$0")
mkdir -p "$dir"
if [ -f "$dir/.done" ]; then
  [ "$(cat "$dir/.done")" = "$stamp" ] && exit 0
  # Made by another version of this script: only the files it makes go.
  rm -f "$dir/.done" "$dir"/*.pem "$dir"/*.der "$dir"/*.key
fi

cnf=$dir/openssl.cnf
cat >"$cnf" <<'EOF'
[ req ]
distinguished_name = dn
string_mask = default
utf8 = no
prompt = no
[ dn ]
CN = unused
[ ca_ext ]
basicConstraints = critical,CA:TRUE
keyUsage = keyCertSign,cRLSign
[ leaf_ext ]
basicConstraints = CA:FALSE
keyUsage = digitalSignature,keyEncipherment
[ tls_ext ]
basicConstraints = CA:FALSE
keyUsage = digitalSignature,keyEncipherment
subjectAltName = @tls_names
[ self_ext ]
keyUsage = digitalSignature,keyEncipherment
[ nc_ca_ext ]
basicConstraints = critical,CA:TRUE
keyUsage = keyCertSign,cRLSign
nameConstraints = critical,excluded;DNS:bad.x.example
# Last: the host names are added below.
[ tls_names ]
DNS.1 = localhost
IP.1 = 127.0.0.1
EOF

# key NAME BITS: an unencrypted PKCS #8 key in PEM and DER.
key() {
  openssl genpkey -algorithm RSA -pkeyopt "rsa_keygen_bits:$2" -out "$dir/$1.key" 2>/dev/null
  openssl pkcs8 -topk8 -nocrypt -in "$dir/$1.key" -outform DER -out "$dir/$1.key.der"
  chmod 0600 "$dir/$1.key" "$dir/$1.key.der"
}

# der NAME: the DER copy of NAME.pem.
der() { openssl x509 -in "$dir/$1.pem" -outform DER -out "$dir/$1.der"; }

# selfsign NAME SUBJECT EXT SERIAL
selfsign() {
  openssl req -config "$cnf" -new -x509 -sha1 -days 3650 -key "$dir/$1.key" -subj "$2" \
    -extensions "$3" -set_serial "$4" -out "$dir/$1.pem"
  der "$1"
}

# issue NAME SUBJECT ISSUER SERIAL [DIGEST EXTENSIONS [REQCONFIG]]: a leaf
# certificate signed by ISSUER (SHA-1, leaf_ext unless given).
issue() {
  local digest=${5:-sha1} ext=${6:-leaf_ext} req=${7:-$cnf}
  openssl req -config "$req" -new -"$digest" -key "$dir/$1.key" -subj "$2" -utf8 -out "$dir/$1.csr"
  openssl x509 -req -"$digest" -days 3650 -in "$dir/$1.csr" -CA "$dir/$3.pem" -CAkey "$dir/$3.key" \
    -set_serial "$4" -extfile "$cnf" -extensions "$ext" -out "$dir/$1.pem" 2>/dev/null
  rm -f "$dir/$1.csr"
  der "$1"
}

key ca 1024
selfsign ca "/C=US/O=Test PKI/CN=Test CA" ca_ext 1
key localhost 1024
issue localhost "/C=US/O=Test PKI/OU=Servers/CN=localhost" ca 2
key localhost512 512
issue localhost512 "/C=US/O=Test PKI/OU=Export Servers/CN=localhost" ca 3
key otherhost 1024
issue otherhost "/C=US/O=Test PKI/OU=Servers/CN=otherhost.example" ca 4
# OpenSSL's defaults for names: UTF8String wherever the type allows.
sed -e 's/^string_mask = default$/string_mask = utf8only/' -e 's/^utf8 = no$/utf8 = yes/' "$cnf" >"$dir/utf8.cnf"
key utf8host 1024
e=$(printf '\303\251')
issue utf8host "/C=US/O=Test PKI/OU=Serveurs UTF-8 ${e}t${e}/CN=localhost" ca 10 sha1 leaf_ext "$dir/utf8.cnf"
rm -f "$dir/utf8.cnf"
key client 1024
issue client "/C=US/O=Test PKI/OU=Clients/CN=Test Client" ca 5
key selfsigned 1024
selfsign selfsigned "/C=US/O=Test PKI/OU=Self-Signed/CN=localhost" self_ext 6
key ca2 1024
selfsign ca2 "/C=US/O=Other PKI/CN=Untrusted CA" ca_ext 7
key untrusted 1024
issue untrusted "/C=US/O=Other PKI/OU=Servers/CN=localhost" ca2 8
key ncca 1024
issue ncca "/C=US/O=Test PKI/CN=Excluding CA" ca 11 sha1 nc_ca_ext
key badhost 1024
issue badhost "/C=US/O=Test PKI/OU=Servers/CN=bad.x.example" ncca 12
n=2
for name in $(hostname 2>/dev/null) $(hostname -f 2>/dev/null); do
  if [ "$name" != localhost ] && ! grep -qx "DNS\.[0-9]* = $name" "$cnf"; then
    echo "DNS.$n = $name" >>"$cnf"
    n=$((n + 1))
  fi
done
key tlsserver 2048
issue tlsserver "/C=US/O=Test PKI/OU=TLS Servers/CN=localhost" ca 9 sha256 tls_ext
cat "$dir/localhost.pem" "$dir/ca.pem" >"$dir/chain.pem"

# Every name is PrintableString but utf8host's subject, which is UTF8String.
for f in "$dir"/*.der; do
  case "$f" in *.key.der) continue ;; esac
  utf8=$(openssl asn1parse -inform DER -in "$f" | grep -c UTF8STRING || true)
  want=0
  [ "$f" = "$dir/utf8host.der" ] && want=3
  if [ "$utf8" != "$want" ]; then
    echo "make_pki.sh: $f holds $utf8 UTF8String names, not $want" >&2
    exit 1
  fi
done
rm -f "$cnf"
echo "$stamp" >"$dir/.done"
