// ks_ssl_mkdb end to end: the databases it writes reopen with the password
// it was given, hold the CA with SSL trust and the identities under their
// nicknames, and serve an SSL server's configuration; a second run changes
// nothing; and what it refuses it refuses with a message and status 1.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/runtime/socket.h"
#include "security/lib/cert/cert_store.h"
#include "security/lib/cert/name.h"
#include "security/lib/cert/trust.h"
#include "security/lib/ssl/ssl.h"
#include "security/lib/util/memory.h"
#include "tests/support/directory.h"
#include "tests/support/ssl_identity.h"
#include "tests/support/temp_dir.h"

namespace ks::testing {
namespace {

constexpr char kPassword[] = "mkdb password";

class MkdbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    pki_ = SharedTestPki(&error);
    ASSERT_FALSE(pki_.empty()) << error;
    std::ofstream(dir_.File("pw")) << kPassword << "\n";
    std::ofstream(dir_.File("wrong-pw")) << "another one\n";
  }

  // Runs the program with the arguments after DIR: its exit status and
  // standard error.
  int Mkdb(const std::string& args, std::string* err = nullptr) {
    int status = -1;
    const std::string out = RunCommand(std::string(KS_BINARY_DIR) + "/tests/ssl/ks_ssl_mkdb " +
                                           ShellQuote(dir_.File("alias")) + " " + args + " 2>&1",
                                       &status);
    if (err != nullptr) *err = out;
    return status;
  }

  std::string Pki(const std::string& name) const { return ShellQuote(pki_ + "/" + name); }
  std::string FullArgs() const {
    return "--prefix server --password " + ShellQuote(dir_.File("pw")) + " --ca " + Pki("ca.pem") +
           " --cert Server-Cert " + Pki("localhost.pem") + " " + Pki("localhost.key") + " --cert 'Client Cert' " +
           Pki("client.pem") + " " + Pki("client.key");
  }

  std::string pki_;
  TempDir dir_;
};

TEST_F(MkdbTest, TheDatabasesReopenWithEverythingInThem) {
  ASSERT_EQ(mkdir(dir_.File("alias").c_str(), 0700), 0);
  std::string err;
  ASSERT_EQ(Mkdb(FullArgs(), &err), 0) << err;
  ASSERT_EQ(Mkdb(FullArgs(), &err), 0) << "a second run: " << err;
  for (const char* file : {"server-cert7.db", "server-key3.db"}) {
    struct stat st {};
    ASSERT_EQ(stat((dir_.File("alias") + "/" + file).c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }

  auto dbs = SslDatabases::Open(SslDatabasePaths::In(dir_.File("alias"), "server"), kPassword, &err);
  ASSERT_NE(dbs, nullptr) << err;
  CERTCertificate* ca = CERT_FindCertByNickname(dbs->cert_db(), const_cast<char*>("Test CA"));
  ASSERT_NE(ca, nullptr) << "the CA is stored under its common name";
  CERTCertTrust trust{};
  ASSERT_EQ(CERT_GetCertTrust(ca, &trust), SEC_SUCCESS);
  char* text = CERT_EncodeTrustString(&trust);
  EXPECT_STREQ(text, "CT,,");
  PORT_Free(text);
  CERT_DestroyCertificate(ca);

  for (const char* nickname : {"Server-Cert", "Client Cert"}) {
    SslIdentity id = dbs->Find(nickname, &err);
    ASSERT_TRUE(id) << nickname << ": " << err;
    char* cn = CERT_GetCommonName(&id.cert()->subject);
    EXPECT_STREQ(cn, std::string(nickname) == "Server-Cert" ? "localhost" : "Test Client");
    PORT_Free(cn);
  }

  // What an SSL server is configured with.
  SslIdentity server = dbs->Find("Server-Cert", &err);
  PRFileDesc* fd = PR_NewTCPSocket();
  ASSERT_NE(fd, nullptr);
  PRFileDesc* ssl = SSL_ImportFD(nullptr, fd);
  ASSERT_NE(ssl, nullptr);
  EXPECT_EQ(SSL_ConfigSecureServer(ssl, server.cert(), server.key(), SSL_KEA_RSA), 0) << PORT_GetError();
  PR_Close(ssl);
}

// Refusals: status 1 and a message that names the problem. The databases
// of the first row exist when the others run.
TEST_F(MkdbTest, RefusalsExplainThemselves) {
  ASSERT_EQ(mkdir(dir_.File("alias").c_str(), 0700), 0);
  std::string err;
  ASSERT_EQ(Mkdb("--password " + ShellQuote(dir_.File("pw")) + " --ca " + Pki("ca.pem"), &err), 0) << err;
  const struct {
    std::string args, message;
  } cases[] = {
      {"--password " + ShellQuote(dir_.File("wrong-pw")), "another password"},
      {"--password " + ShellQuote(dir_.File("pw")) + " --cert X " + Pki("localhost.pem") + " " + Pki("client.key"),
       "is not its key"},
      {"--password " + ShellQuote(dir_.File("pw")) + " --cert X " + Pki("localhost.pem"), "missing value"},
      {"--ca " + Pki("ca.pem"), "--password FILE is needed"},
      {"--password " + ShellQuote(dir_.File("absent")), "cannot read"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Mkdb(c.args, &err), 1) << c.args;
    EXPECT_NE(err.find(c.message), std::string::npos) << c.args << ": " << err;
  }
}

}  // namespace
}  // namespace ks::testing
