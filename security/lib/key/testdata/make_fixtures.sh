#!/bin/sh
# Makes the key fixtures of the key-record tests with the openssl command
# line. The files are kept in the repository; run this only to renew them
# (the tests compare against the .txt dumps and signatures made here).
set -e
cd "$(dirname "$0")"
umask 077
o=openssl

$o genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out rsa1024.pem
$o genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa2048.pem
# The DSA of this library takes 160-bit subprimes; the command line's
# dsaparam 1024 would choose 224 bits.
$o genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -pkeyopt dsa_paramgen_q_bits:160 \
  -out dsa1024_params.pem
$o genpkey -paramfile dsa1024_params.pem -out dsa1024.pem
$o genpkey -genparam -algorithm DHX -pkeyopt dh_paramgen_prime_len:1024 -pkeyopt dh_paramgen_subprime_len:160 \
  -out dhx_params.pem
$o genpkey -paramfile dhx_params.pem -out dhx.pem

for k in rsa1024 rsa2048 dsa1024 dhx; do
  $o pkey -in $k.pem -pubout -outform DER -out $k.spki.der
  $o pkey -pubin -inform DER -in $k.spki.der -text -noout > $k.spki.txt
done
for k in rsa1024 dsa1024; do
  $o pkcs8 -topk8 -nocrypt -in $k.pem -outform DER -out $k.p8.der
done
$o pkcs8 -topk8 -v1 PBE-SHA1-3DES -passout pass:fixture -in rsa1024.pem -outform DER -out rsa1024.p8enc.der

# A message and the PKCS #1 v1.5 signature the peer makes of it (raw data in
# a type 1 block, no digest info).
printf 'key records under test' > message.bin
$o pkeyutl -sign -inkey rsa1024.pem -in message.bin -out rsa1024.message.sig
rm -f rsa1024.pem rsa2048.pem dsa1024.pem dhx.pem dsa1024_params.pem dhx_params.pem
