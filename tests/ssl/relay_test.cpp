// The LDAP peers of the LDAP-over-SSL tests: slapd's TLS listener
// (tools/slapd.sh --ldaps) answers a TLS client that checks its
// certificate, and the Java relay terminates SSL 3.0 in front of slapd's
// plain port, forwarding LDAP both ways, logging each connection and, when
// asked, requiring a client certificate from the test CA.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/directory.h"
#include "tests/support/java_peer.h"
#include "tests/support/ssl_identity.h"

namespace ks::testing {
namespace {

// An anonymous LDAPv3 bind request (message 1), and slapd's answer: success,
// no matched DN, no message.
constexpr char kAnonymousBind[] = "300c020101600702010304008000";
constexpr char kBindSuccess[] = "300c02010161070a010004000400";

class LdapPeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    pki_ = SharedTestPki(&error);
    ASSERT_FALSE(pki_.empty()) << error;
    dir_ = Directory::Start({"--ldaps", Pki("tlsserver.pem"), Pki("tlsserver.key")});
    ASSERT_NE(dir_, nullptr);
    ASSERT_NE(dir_->ldaps_port, 0);
    ASSERT_EQ(dir_->ldaps_uri, "ldaps://localhost:" + std::to_string(dir_->ldaps_port));
  }

  std::string Pki(const std::string& name) const { return pki_ + "/" + name; }

  // ldapsearch's DN lines for the whole tree at the URI, trusting the test CA.
  std::string Search(const std::string& uri, int* status) const {
    return RunCommand("LDAPTLS_CACERT=" + ShellQuote(Pki("ca.pem")) + " ldapsearch -LLL -x -o nettimeout=20 -H " +
                          ShellQuote(uri) + " -b " + ShellQuote(dir_->suffix) + " dn 2>&1 | grep '^dn:' | sort",
                      status);
  }

  // A relay to slapd's plain port with the "localhost" identity.
  std::unique_ptr<JavaPeer> Relay(std::vector<std::string> extra, int* port) {
    std::vector<std::string> args = {"relay", "--port", "0", "--to", "127.0.0.1:" + std::to_string(dir_->port),
                                     "--cert", Pki("localhost.pem"), "--key", Pki("localhost.key")};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string error;
    auto relay = JavaPeer::Start(args, &error);
    EXPECT_NE(relay, nullptr) << error;
    if (relay == nullptr) return nullptr;
    *port = relay->WaitForPort(&error);
    EXPECT_NE(*port, 0) << error;
    return relay;
  }

  JavaRun Bind(int port, std::vector<std::string> extra) {
    std::vector<std::string> args = {"client",  "--connect",  "localhost:" + std::to_string(port),
                                     "--ca",    Pki("ca.pem"), "--send-hex",
                                     kAnonymousBind, "--read-bytes", "14"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunJavaPeer(args);
  }

  std::string pki_;
  std::unique_ptr<Directory> dir_;
};

// slapd's TLS listener serves the same tree as its plain one to a client
// that checks the server's certificate against the test CA.
TEST_F(LdapPeersTest, SlapdTlsListenerServesTheTree) {
  int plain_status = -1, tls_status = -1;
  const std::string plain = Search(dir_->uri, &plain_status);
  const std::string tls = Search(dir_->ldaps_uri, &tls_status);
  EXPECT_EQ(plain_status, 0);
  EXPECT_EQ(tls_status, 0);
  EXPECT_NE(plain.find("dn: " + dir_->suffix), std::string::npos) << plain;
  EXPECT_EQ(tls, plain);
  EXPECT_NE(dir_->Log().find("TLS established"), std::string::npos);
}

// Through the relay, an SSL 3.0 client's bind reaches slapd and its answer
// comes back; the relay logs the protocol and suite of each connection. A
// TLS-only client cannot talk to it.
TEST_F(LdapPeersTest, RelayForwardsLdapOverSsl3) {
  if (SslPeerClasses().empty()) GTEST_SKIP() << "no Java 17";
  int port = 0;
  auto relay = Relay({}, &port);
  ASSERT_NE(port, 0);
  for (const char* suite : {"0x0004", "0x000a"}) {
    JavaRun client = Bind(port, {"--suites", suite});
    EXPECT_EQ(client.status, 0) << client.output << client.errors;
    ASSERT_EQ(client.lines.size(), 2u) << client.output;
    EXPECT_EQ(client.lines[0], std::string("reply=") + kBindSuccess);
  }
  auto lines = relay->WaitForLines(2);
  ASSERT_EQ(lines.size(), 2u) << relay->Output();
  EXPECT_EQ(ParseStatusLine(lines[0])["protocol"], "SSL3");
  EXPECT_EQ(ParseStatusLine(lines[0])["suite"], "0x0004");
  EXPECT_EQ(ParseStatusLine(lines[1])["suite"], "0x000a");
  EXPECT_NE(dir_->Log().find("BIND dn=\"\""), std::string::npos) << dir_->Log();

  int status = -1;
  const std::string out =
      RunCommand("LDAPTLS_CACERT=" + ShellQuote(Pki("ca.pem")) + " ldapsearch -x -o nettimeout=20 -H ldaps://localhost:" +
                     std::to_string(port) + " -b '' -s base 2>&1",
                 &status);
  EXPECT_NE(status, 0) << out;
}

// A relay that requires a client certificate: one from the test CA passes
// and its subject is logged; without one the handshake fails.
TEST_F(LdapPeersTest, RelayRequiresAClientCertificate) {
  if (SslPeerClasses().empty()) GTEST_SKIP() << "no Java 17";
  int port = 0;
  auto relay = Relay({"--need-client-auth", "--ca", Pki("ca.pem")}, &port);
  ASSERT_NE(port, 0);
  JavaRun with = Bind(port, {"--cert", Pki("client.pem"), "--key", Pki("client.key")});
  EXPECT_EQ(with.status, 0) << with.output << with.errors;
  JavaRun without = Bind(port, {});
  EXPECT_NE(without.status, 0) << without.output;
  auto lines = relay->WaitForLines(2);
  ASSERT_EQ(lines.size(), 2u) << relay->Output();
  EXPECT_EQ(ParseStatusLine(lines[0])["peer"], "CN=Test Client,OU=Clients,O=Test PKI,C=US") << lines[0];
  EXPECT_EQ(ParseStatusLine(lines[1]).count("error"), 1u) << lines[1];
}

}  // namespace
}  // namespace ks::testing
