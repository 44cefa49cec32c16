// Certificate chains checked by the certificate verifier with signatures
// verified on the token (no test verifier installed): chains signed with
// MD5, with RSA-512 keys and with DSA keys, made by the openssl command
// line, which is the oracle (`openssl verify` at authentication level 0,
// so that it accepts what its defaults now refuse).
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/calendar.h"
#include "security/lib/cert/cert_store.h"
#include "security/lib/cert/certdb.h"
#include "security/lib/cert/trust.h"
#include "security/lib/cert/verify.h"
#include "security/lib/util/errors.h"
#include "tests/pkcs11/secmod_fixture.h"
#include "tests/support/pem.h"

namespace ks::secmodtest {
namespace {

bool Ok(const std::string& command, std::string* output = nullptr) {
  int status = -1;
  const std::string out = RunCommand(command + " 2>&1", &status);
  if (output != nullptr) *output = out;
  return status == 0;
}

struct CertDeleter {
  void operator()(CERTCertificate* c) const { CERT_DestroyCertificate(c); }
};
using Cert = std::unique_ptr<CERTCertificate, CertDeleter>;

constexpr unsigned int kRootTrust = TRUST_VALID_CA | TRUST_TRUSTED_CA | TRUST_TRUSTED_CLIENT_CA;

// A root (self-signed) and a client certificate it signed, per kind of key
// and digest.
struct Chain {
  const char* name;
  const char* keyAlgorithm;  // openssl genpkey options
  const char* digest;        // -md5, -sha1
};

class CertSignatures : public ModuleListTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(Init(), SEC_SUCCESS);
    std::string p = dir_.File("cert7.db");
    ASSERT_EQ(CERT_OpenCertDBFilename(&h_, p.data(), PR_FALSE), SEC_SUCCESS);
  }
  void TearDown() override {
    CERT_CloseCertDB(&h_);
    ModuleListTest::TearDown();
  }
  // Makes the chain's files: <name>_root.pem, <name>_leaf.pem.
  void Make(const Chain& c) {
    const std::string d = ShellQuote(dir_.path()), n = c.name;
    std::string out;
    ASSERT_TRUE(Ok("cd " + d + " && printf '[ca]\\nbasicConstraints=critical,CA:TRUE\\nkeyUsage=keyCertSign,cRLSign\\n'"
                       " > ext.cnf && openssl genpkey " + c.keyAlgorithm + " -out " + n + "_root.key"
                       " && openssl genpkey " + c.keyAlgorithm + " -out " + n + "_leaf.key"
                       " && openssl req -new -x509 -days 30 " + c.digest + " -key " + n + "_root.key -subj '/CN=" + n +
                       " root' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign -out " +
                       n + "_root.pem"
                       " && openssl req -new -key " + n + "_leaf.key -subj '/CN=" + n + " client' -out " + n + ".csr"
                       " && openssl x509 -req -days 20 " + c.digest + " -in " + n + ".csr -CA " + n + "_root.pem -CAkey " +
                       n + "_root.key -set_serial 7 -out " + n + "_leaf.pem",
                   &out))
        << out;
  }
  Cert Temp(const std::string& file) {
    auto blocks = ks::testing::ReadPemBlocks(dir_.File(file), "CERTIFICATE");
    if (blocks.empty()) return nullptr;
    Bytes der(blocks[0].begin(), blocks[0].end());
    SECItem item{0, der.data(), static_cast<unsigned>(der.size())};
    return Cert(CERT_NewTempCertificate(&h_, &item, nullptr, PR_FALSE, PR_TRUE));
  }
  bool OpenSslAccepts(const std::string& n, const std::string& leaf) {
    return Ok("cd " + ShellQuote(dir_.path()) + " && openssl verify -auth_level 0 -CAfile " + n + "_root.pem " + leaf);
  }

  CERTCertDBHandle h_{};
};

// Each chain verifies through the token as OpenSSL says; the same leaf with
// a flipped signature bit fails with -8182 here and in OpenSSL.
TEST_F(CertSignatures, Md5Rsa512AndDsaChainsAgreeWithOpenSsl) {
  const Chain chains[] = {
      {"md5", "-algorithm RSA -pkeyopt rsa_keygen_bits:1024", "-md5"},
      {"rsa512", "-algorithm RSA -pkeyopt rsa_keygen_bits:512", "-sha1"},
      {"rsa512md5", "-algorithm RSA -pkeyopt rsa_keygen_bits:512", "-md5"},
      {"dsa", "-algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -pkeyopt dsa_paramgen_q_bits:160"
              " -pkeyopt dsa_paramgen_md:sha1", "-sha1"},
  };
  for (const Chain& c : chains) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "dsa") {
      // DSA keys need their parameters first.
      std::string out;
      ASSERT_TRUE(Ok("cd " + ShellQuote(dir_.path()) + " && openssl genpkey -genparam " + c.keyAlgorithm +
                         " -out dsaparam.pem",
                     &out))
          << out;
      Chain withParams = c;
      withParams.keyAlgorithm = "-paramfile dsaparam.pem";
      Make(withParams);
    } else {
      Make(c);
    }
    Cert root = Temp(std::string(c.name) + "_root.pem");
    ASSERT_NE(root, nullptr);
    CERTCertTrust trust{kRootTrust, kRootTrust, kRootTrust};
    ASSERT_EQ(CERT_AddTempCertToPerm(root.get(), const_cast<char*>(c.name), &trust), SEC_SUCCESS);
    Cert leaf = Temp(std::string(c.name) + "_leaf.pem");
    ASSERT_NE(leaf, nullptr);
    EXPECT_TRUE(OpenSslAccepts(c.name, std::string(c.name) + "_leaf.pem"));
    PORT_SetError(0);
    EXPECT_EQ(CERT_VerifyCert(&h_, leaf.get(), PR_TRUE, CERT_USAGE_SSL_CLIENT, PR_Now(), nullptr, nullptr),
              SEC_SUCCESS)
        << PORT_GetError();

    // The signature's last byte changed.
    const std::string bad = std::string(c.name) + "_bad.pem";
    ASSERT_TRUE(Ok("cd " + ShellQuote(dir_.path()) + " && openssl x509 -in " + c.name + "_leaf.pem -outform DER -out " +
                   c.name + ".der && python3 -c \"import sys; b=bytearray(open('" + c.name +
                   ".der','rb').read()); b[-4]^=0x10; open('" + c.name + ".bad.der','wb').write(b)\" && openssl x509 "
                   "-inform DER -in " + c.name + ".bad.der -out " + bad));
    EXPECT_FALSE(OpenSslAccepts(c.name, bad));
    leaf.reset();
    Cert forged = Temp(bad);
    ASSERT_NE(forged, nullptr);
    PORT_SetError(0);
    EXPECT_EQ(CERT_VerifyCert(&h_, forged.get(), PR_TRUE, CERT_USAGE_SSL_CLIENT, PR_Now(), nullptr, nullptr),
              SEC_FAILURE);
    EXPECT_EQ(PORT_GetError(), SECERR_BAD_SIGNATURE);
  }
}

}  // namespace
}  // namespace ks::secmodtest
