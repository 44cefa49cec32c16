// Name constraints in a real handshake: our client against our server
// (ks_sslpeer, two processes over loopback, SSL 3.0 so that the server
// sends its CA) when the server's certificate comes from a CA that permits
// x.example and excludes bad.x.example. The client's default certificate
// check refuses the excluded host whether the certificate names it or a
// wildcard ("*.x.example") matches it; the wildcard is refused for every
// host, since the CA never vouched for all it matches. The PKI is made with
// the OpenSSL command line in a temporary directory (SHA-1, which the
// client verifies).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/directory.h"
#include "tests/support/temp_dir.h"

namespace ks::testing {
namespace {

const std::string kPeer = std::string(KS_BINARY_DIR) + "/tests/ssl/ks_sslpeer";

// root.pem (trusted by the client), ca.pem (the constrained CA) and the
// leaves good (CN good.x.example), wild (CN *.x.example) and bad (CN
// bad.x.example) with their keys.
const char kMakePki[] = R"(set -eu
cat > x.cnf <<'CNF'
[req]
distinguished_name=dn
[dn]
[root]
basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
[ca]
basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
nameConstraints=critical,permitted;DNS:x.example,excluded;DNS:bad.x.example
[leaf]
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
CNF
for k in root ca good wild bad; do openssl genrsa -out $k.key 1024 2>/dev/null; done
openssl req -config x.cnf -new -x509 -key root.key -subj '/CN=Handshake Constraint Root' -sha1 -days 2 \
  -set_serial 1 -extensions root -out root.pem
openssl req -config x.cnf -new -key ca.key -subj '/CN=Handshake Constraint CA' -out ca.csr
openssl x509 -req -in ca.csr -CA root.pem -CAkey root.key -set_serial 2 -sha1 -days 2 -extfile x.cnf \
  -extensions ca -out ca.pem 2>/dev/null
serial=10
for leaf in 'good good.x.example' 'wild *.x.example' 'bad bad.x.example'; do
  set -f -- $leaf
  serial=$((serial + 1))
  openssl req -config x.cnf -new -key $1.key -subj "/CN=$2" -out $1.csr
  openssl x509 -req -in $1.csr -CA ca.pem -CAkey ca.key -set_serial $serial -sha1 -days 2 \
    -extfile x.cnf -extensions leaf -out $1.pem 2>/dev/null
done
)";

// Serves one connection with the leaf's identity and runs our client to
// `host` against it: the client's line, its exit status, then the server's
// lines. The server is given two minutes in all (a client that never
// connects must not leave it waiting).
std::string Handshake(const TempDir& dir, const std::string& leaf, const std::string& host, int* clientStatus) {
  const std::string script =
      "cd " + ShellQuote(dir.path()) + " || exit 1; P=" + ShellQuote(kPeer) +
      // Emptied here: the server's own redirection comes later, and the
      // previous server's port must not be read meanwhile.
      "; : > server.out; timeout 120 $P server --port 0 --protocols ssl3 --count 1 --cert " + leaf +
      ".pem --key " + leaf + ".key --ca ca.pem > server.out 2>&1 & server=$!\n"
      "until grep -q '^port=' server.out; do kill -0 $server 2>/dev/null || break; sleep 0.05; done\n"
      "port=$(sed -n 's/^port=//p' server.out)\n"
      "if [ -n \"$port\" ]; then $P client --connect 127.0.0.1:$port --protocols ssl3 --bytes 1 --ca root.pem "
      "--url " + ShellQuote(host) + "; echo status=$?; else echo status=-1; fi\n"
      "wait $server; grep -v '^port=' server.out";
  const std::string out = RunCommand("sh -c " + ShellQuote(script));
  const size_t at = out.find("status=");
  *clientStatus = at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 7);
  return out;
}

TEST(ConstraintPeer, TheClientRefusesAnExcludedHostAWildcardMatches) {
  TempDir dir;
  int status = -1;
  RunCommand("cd " + ShellQuote(dir.path()) + " && sh -c " + ShellQuote(kMakePki) + " >/dev/null 2>&1", &status);
  ASSERT_EQ(status, 0) << "the PKI was not made";
  struct Case {
    const char* leaf;
    const char* host;
    bool connects;
  };
  const Case cases[] = {
      {"good", "good.x.example", true},
      {"wild", "bad.x.example", false},
      {"wild", "BAD.X.example", false},
      {"wild", "good.x.example", false},
      // The control: the excluded host named outright.
      {"bad", "bad.x.example", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.leaf) + " for " + c.host);
    int clientStatus = -1;
    const std::string out = Handshake(dir, c.leaf, c.host, &clientStatus);
    if (c.connects) {
      EXPECT_EQ(clientStatus, 0) << out;
      EXPECT_EQ(out.rfind("protocol=SSL3 ", 0), 0u) << out;
      EXPECT_NE(out.find("echo=ok\n"), std::string::npos) << out;
    } else {
      EXPECT_NE(clientStatus, 0) << out;
      EXPECT_EQ(out.rfind("error=-8080\n", 0), 0u) << out;
    }
  }
}

}  // namespace
}  // namespace ks::testing
