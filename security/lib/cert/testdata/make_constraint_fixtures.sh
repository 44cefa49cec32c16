#!/bin/sh
# Regenerates the name-constraint table's fixtures with the OpenSSL command
# line (RSA 1024, SHA-1, which the tests' verifier checks). Every
# certificate starts at the moment the script runs; the tests verify one day
# after nct_root's not-before.
#   nct_root.pem         "Constraint Root", self-signed CA
#   nct_ca_T_F_D.pem     "Constraint CA" under the root, one per name type T
#                        (dns, mail, uri), constraint form F (exact
#                        "x.example", dot ".x.example", star "*.x.example";
#                        for mail also box, the mailbox "user@x.example";
#                        for dns also intranet, a dotless name) and
#                        direction D (permit, exclude): its only subtree.
#                        All share one subject and one key, so every leaf
#                        below verifies under each of them.
#   nct_T_N.pem          a leaf of that CA key whose subjectAltName holds one
#                        name of type T, N being
#                          bare     x.example itself
#                          sub      host.x.example
#                          deep     a.b.x.example
#                          case     host.x.example in mixed case
#                          sibling  evilx.example (x.example's text, no dot)
#                          other    other.example
#                        as a DNS name, a mail address (user@...) or a URI
#                        host (http://.../; sub with a port and a path).
#   nct_mail_subj_N.pem  a leaf without subjectAltName whose subject holds
#                        the address in an emailAddress attribute, N being
#                        bare (user@x.example), sub (user@host.x.example),
#                        admin (admin@x.example), other (user@other.example)
#   nct_dns_cn.pem       a leaf without subjectAltName whose common name is
#                        host.x.example, in UTF8String (OpenSSL's default)
#   nct_dns_cn_N.pem     the same with the common name intranet (dotless),
#                        h\303\266.x.example (utf8: an o with a diaeresis in UTF-8) and
#                        "h.x.example " (blank, a trailing blank)
# The other leaves' common names are no host names.
# Run from this directory; needs openssl.
set -eu
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
cat > "$T/x.cnf" <<CNF
[req]
distinguished_name=dn
string_mask=default
[dn]
[root]
basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash
[leaf]
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
authorityKeyIdentifier=keyid
subjectAltName=\${ENV::NCT_SAN}
[leaf_nosan]
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
authorityKeyIdentifier=keyid
[ca]
basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
nameConstraints=critical,\${ENV::NCT_NC}
CNF
# The configuration reads both variables whatever section it uses.
export NCT_SAN=DNS:unused NCT_NC=permitted\;DNS:unused

openssl genrsa -out "$T/root.key" 1024 2>/dev/null
openssl req -config "$T/x.cnf" -new -x509 -key "$T/root.key" -subj '/O=Constraint Test/CN=Constraint Root' \
  -sha1 -days 7000 -set_serial 1 -extensions root -out nct_root.pem
openssl genrsa -out "$T/ca.key" 1024 2>/dev/null
openssl req -config "$T/x.cnf" -new -key "$T/ca.key" -subj '/O=Constraint Test/CN=Constraint CA' -out "$T/ca.csr"
openssl genrsa -out "$T/leaf.key" 1024 2>/dev/null

SERIAL=100
for type in dns mail uri; do
  case $type in dns) kind=DNS ;; mail) kind=email ;; uri) kind=URI ;; esac
  case $type in dns) extra=intranet ;; mail) extra=box ;; uri) extra= ;; esac
  for form in exact dot star $extra; do
    case $form in
      exact) base=x.example ;; dot) base=.x.example ;; star) base='*.x.example' ;;
      box) base=user@x.example ;; intranet) base=intranet ;;
    esac
    for dir in permit exclude; do
      case $dir in permit) subtrees=permitted ;; exclude) subtrees=excluded ;; esac
      SERIAL=$((SERIAL + 1))
      NCT_NC="$subtrees;$kind:$base" openssl x509 -req -in "$T/ca.csr" -CA nct_root.pem -CAkey "$T/root.key" \
        -set_serial $SERIAL -sha1 -days 6000 -extfile "$T/x.cnf" -extensions ca \
        -out "nct_ca_${type}_${form}_${dir}.pem" 2>/dev/null
    done
  done
done
# The CA the leaves name as their issuer (any of the eighteen will do).
ca=nct_ca_dns_exact_permit.pem

# leaf OUT SUBJECT SECTION [SAN] [MASK]
leaf() {
  printf '[req]\ndistinguished_name=dn\nstring_mask=%s\n[dn]\n' "${5:-default}" > "$T/req.cnf"
  openssl req -config "$T/req.cnf" -new -key "$T/leaf.key" -subj "$2" -utf8 -out "$T/leaf.csr"
  SERIAL=$((SERIAL + 1))
  NCT_SAN=${4:-DNS:unused} openssl x509 -req -in "$T/leaf.csr" -CA "$ca" -CAkey "$T/ca.key" -set_serial $SERIAL \
    -sha1 -days 5000 -extfile "$T/x.cnf" -extensions "$3" -out "$1" 2>/dev/null
}
for type in dns mail uri; do
  for n in bare sub deep case sibling other; do
    case $n in
      bare) host=x.example ;; sub) host=host.x.example ;; deep) host=a.b.x.example ;;
      case) host=HOST.X.Example ;; sibling) host=evilx.example ;; other) host=other.example ;;
    esac
    case $type in
      dns) san=DNS:$host ;;
      mail) san=email:user@$host ;;
      uri) if [ $n = sub ]; then san=URI:https://$host:8443/p; else san=URI:http://$host/; fi ;;
    esac
    leaf "nct_${type}_$n.pem" "/O=Constraint Test/CN=Constraint leaf $type $n" leaf "$san"
  done
done
leaf nct_dns_cn.pem '/O=Constraint Test/CN=host.x.example' leaf_nosan '' utf8only
leaf nct_dns_cn_dotless.pem '/O=Constraint Test/CN=intranet' leaf_nosan '' utf8only
leaf nct_dns_cn_utf8.pem "/O=Constraint Test/CN=$(printf 'h\303\266.x.example')" leaf_nosan '' utf8only
leaf nct_dns_cn_blank.pem '/O=Constraint Test/CN=h.x.example ' leaf_nosan '' utf8only
for n in bare sub admin other; do
  case $n in
    bare) mail=user@x.example ;; sub) mail=user@host.x.example ;;
    admin) mail=admin@x.example ;; other) mail=user@other.example ;;
  esac
  leaf "nct_mail_subj_$n.pem" "/O=Constraint Test/CN=Constraint leaf mail subj $n/emailAddress=$mail" leaf_nosan
done
