#!/bin/sh
# Regenerates the certificate database fixtures with the OpenSSL command line:
#   db_ca.pem        self-signed RSA CA "Certdb Test CA"
#   db_ca2.pem       a second self-signed CA "Certdb Other CA"
#   db_user_old.pem, db_user_mid.pem, db_user_new.pem
#                    three certificates of one subject (with an e-mail
#                    address) signed by db_ca, valid 2020-2030, 2021-2031
#                    and 2022-2032: newest is db_user_new
#   db_other.pem     a certificate of another subject, without e-mail
#   db_user2.pem     another subject with db_user's e-mail address, valid
#                    2021-2031
#   db_crl.pem       a revocation list of db_ca, db_crl2.pem one of db_ca2
# Run from this directory; needs openssl. The old-format database files
# (certdb_v6.db, certdb_v5.db, certdb_v4.db) are then written from these by
# the ks_make_old_certdb tool (see make_old_certdb.cpp).
set -eu
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
openssl genrsa -out "$T/ca.key" 1024 2>/dev/null
openssl genrsa -out "$T/ca2.key" 1024 2>/dev/null
openssl genrsa -out "$T/ee.key" 512 2>/dev/null
cat > "$T/req.cnf" <<CNF
[req]
distinguished_name=dn
string_mask=default
[dn]
[ca_ext]
basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
CNF
for n in ca ca2; do
  case $n in ca) s="/C=US/O=Example Corp/CN=Certdb Test CA";; *) s="/C=US/O=Example Corp/CN=Certdb Other CA";; esac
  openssl req -config "$T/req.cnf" -new -x509 -key "$T/$n.key" -subj "$s" -sha256 -days 7300 -set_serial 1 \
    -extensions ca_ext -out "db_$n.pem"
  mkdir -p "$T/$n"
  : > "$T/$n/index.txt"
  echo 10 > "$T/$n/serial"
  echo 01 > "$T/$n/crlnumber"
  cat > "$T/$n.cnf" <<CNF
[ca]
default_ca=x
[x]
dir=$T/$n
database=\$dir/index.txt
serial=\$dir/serial
crlnumber=\$dir/crlnumber
new_certs_dir=\$dir
certificate=$PWD/db_$n.pem
private_key=$T/$n.key
default_md=sha256
default_crl_days=30
policy=any
string_mask=default
unique_subject=no
[any]
commonName=supplied
emailAddress=optional
organizationName=optional
countryName=optional
CNF
done
openssl req -config "$T/req.cnf" -new -key "$T/ee.key" \
  -subj "/C=US/O=Example Corp/CN=Db User/emailAddress=Db.User@Example.COM" -out "$T/user.csr"
openssl req -config "$T/req.cnf" -new -key "$T/ee.key" -subj "/C=US/O=Example Corp/CN=Other Subject" -out "$T/other.csr"
openssl req -config "$T/req.cnf" -new -key "$T/ee.key" \
  -subj "/C=US/O=Example Corp/CN=Db User Two/emailAddress=db.user@example.com" -out "$T/user2.csr"
issue() { # out csr start end
  openssl ca -batch -notext -config "$T/ca.cnf" -in "$2" -startdate "$3" -enddate "$4" -out "$T/out.pem" 2>/dev/null
  openssl x509 -in "$T/out.pem" -out "$1"
}
issue db_user_old.pem "$T/user.csr" 200101000000Z 300101000000Z
issue db_user_mid.pem "$T/user.csr" 210101000000Z 310101000000Z
issue db_user_new.pem "$T/user.csr" 220101000000Z 320101000000Z
issue db_other.pem "$T/other.csr" 200101000000Z 300101000000Z
issue db_user2.pem "$T/user2.csr" 210101000000Z 310101000000Z
openssl ca -config "$T/ca.cnf" -gencrl -out db_crl.pem 2>/dev/null
openssl ca -config "$T/ca2.cnf" -gencrl -out db_crl2.pem 2>/dev/null
