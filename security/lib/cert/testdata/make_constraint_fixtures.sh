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
#   nct_ca_dns_bad_exclude.pem     excluded bad.x.example
#   nct_ca_dns_bad_parent.pem      permitted x.example, excluded bad.x.example
#   nct_ca_dns_baddot_exclude.pem  excluded .bad.x.example
#   nct_ca_ip_F_D.pem    iPAddress subtrees, F being v4 (10.0.0.0/8), v6
#                        (2001:db8::/32) and bad (a 5-byte address and
#                        mask, written as DER), D permit or exclude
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
#                        h\303\266.x.example (utf8: an o with a diaeresis in UTF-8),
#                        "h.x.example " (blank, a trailing blank) and
#                        bad.x.example (bad)
#   nct_wild_N.pem       a leaf naming *.x.example: in its common name (cn),
#                        in capitals (case: *.X.Example), in the SSL-server-
#                        name extension beside a common name that names no
#                        host (ext), as its only subjectAltName DNS name (san)
#   nct_person_N.pem     a leaf without subjectAltName whose common name is a
#                        person's: John (john), O'Brien (obrien), M\303\274ller
#                        (muller, UTF-8)
#   nct_ip_N.pem         a leaf whose subjectAltName holds one IP address:
#                        10.1.2.3 (v4_in), 192.0.2.1 (v4_out), 2001:db8::1
#                        (v6_in), 2001:db9::1 (v6_out)
#   nct_uri_N.pem        also the URIs http://x.example./ (final_dot) and
#                        http://a\@x.example/ (backslash)
# The other leaves' common names are no host names.
# Run from this directory; needs openssl.
set -eu
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
ia5() { printf '16%02x' ${#1}; printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }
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
[leaf_servername]
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
authorityKeyIdentifier=keyid
2.16.840.1.119999.1.12=DER:$(ia5 '*.x.example')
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
# make_ca OUT CONSTRAINTS
make_ca() {
  SERIAL=$((SERIAL + 1))
  NCT_NC=$2 openssl x509 -req -in "$T/ca.csr" -CA nct_root.pem -CAkey "$T/root.key" \
    -set_serial $SERIAL -sha1 -days 6000 -extfile "$T/x.cnf" -extensions ca -out "$1" 2>/dev/null
}
for type in dns mail uri ip; do
  case $type in dns) kind=DNS ;; mail) kind=email ;; uri) kind=URI ;; ip) kind=IP ;; esac
  case $type in dns) forms='exact dot star intranet' ;; mail) forms='exact dot star box' ;;
    uri) forms='exact dot star' ;; ip) forms='v4 v6 bad' ;; esac
  for form in $forms; do
    case $form in
      exact) base=x.example ;; dot) base=.x.example ;; star) base='*.x.example' ;;
      box) base=user@x.example ;; intranet) base=intranet ;;
      v4) base=10.0.0.0/255.0.0.0 ;; v6) base=2001:db8::/ffff:ffff:: ;;
    esac
    for dir in permit exclude; do
      case $dir in permit) subtrees=permitted tag=a0 ;; exclude) subtrees=excluded tag=a1 ;; esac
      if [ $form = bad ]; then
        # An iPAddress of 5 bytes: 10.0.0.0 and a one-byte mask.
        make_ca "nct_ca_${type}_${form}_${dir}.pem" "DER:300b${tag}09300787050a000000ff"
      else
        make_ca "nct_ca_${type}_${form}_${dir}.pem" "$subtrees;$kind:$base"
      fi
    done
  done
done
make_ca nct_ca_dns_bad_exclude.pem 'excluded;DNS:bad.x.example'
make_ca nct_ca_dns_bad_parent.pem 'permitted;DNS:x.example,excluded;DNS:bad.x.example'
make_ca nct_ca_dns_baddot_exclude.pem 'excluded;DNS:.bad.x.example'
# The CA the leaves name as their issuer (any of them will do).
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
leaf nct_dns_cn_bad.pem '/O=Constraint Test/CN=bad.x.example' leaf_nosan '' utf8only
leaf nct_wild_cn.pem '/O=Constraint Test/CN=*.x.example' leaf_nosan '' utf8only
leaf nct_wild_case.pem '/O=Constraint Test/CN=*.X.Example' leaf_nosan '' utf8only
leaf nct_wild_ext.pem '/O=Constraint Test/CN=Constraint leaf wild ext' leaf_servername '' utf8only
leaf nct_wild_san.pem '/O=Constraint Test/CN=Constraint leaf wild san' leaf 'DNS:*.x.example'
leaf nct_person_john.pem '/O=Constraint Test/CN=John' leaf_nosan '' utf8only
leaf nct_person_obrien.pem "/O=Constraint Test/CN=O'Brien" leaf_nosan '' utf8only
leaf nct_person_muller.pem "/O=Constraint Test/CN=$(printf 'M\303\274ller')" leaf_nosan '' utf8only
for n in v4_in v4_out v6_in v6_out; do
  case $n in
    v4_in) ip=10.1.2.3 ;; v4_out) ip=192.0.2.1 ;; v6_in) ip=2001:db8::1 ;; v6_out) ip=2001:db9::1 ;;
  esac
  leaf "nct_ip_$n.pem" "/O=Constraint Test/CN=Constraint leaf ip $n" leaf "IP:$ip"
done
leaf nct_uri_final_dot.pem '/O=Constraint Test/CN=Constraint leaf uri final dot' leaf 'URI:http://x.example./'
leaf nct_uri_backslash.pem '/O=Constraint Test/CN=Constraint leaf uri backslash' leaf 'URI:http://a\@x.example/'
for n in bare sub admin other; do
  case $n in
    bare) mail=user@x.example ;; sub) mail=user@host.x.example ;;
    admin) mail=admin@x.example ;; other) mail=user@other.example ;;
  esac
  leaf "nct_mail_subj_$n.pem" "/O=Constraint Test/CN=Constraint leaf mail subj $n/emailAddress=$mail" leaf_nosan
done
