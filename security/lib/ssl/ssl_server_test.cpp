// Server configuration (certificates, chains, keys, the step-down pair),
// model imports that copy it, and the default certificate check, over
// certificates OpenSSL makes for the run and a private certificate
// database.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/errors.h"
#include "security/lib/cert/cert_store.h"
#include "security/lib/cert/certdb.h"
#include "security/lib/cert/certificate.h"
#include "security/lib/cert/test_verifier.h"
#include "security/lib/cert/trust.h"
#include "security/lib/cert/verify.h"
#include "security/lib/key/key_records.h"
#include "security/lib/pkcs11/client.h"
#include "security/lib/pkcs11/modules.h"
#include "security/lib/util/item.h"
#include "security/lib/ssl/internal.h"
#include "security/lib/ssl/ssl_test_support.h"
#include "tests/support/pem.h"
#include "tests/support/temp_dir.h"

namespace ks::ssltest {
namespace {

// Lets a unique_ptr hold one certificate reference and give it back on scope exit. unique_ptr
// skips the deleter for a null pointer, so a failed Load needs no check of its own.
struct CertDeleter {
  void operator()(CERTCertificate* c) const { CERT_DestroyCertificate(c); }
};
using Cert = std::unique_ptr<CERTCertificate, CertDeleter>;

// Certificates made once for the run: a CA, a 1024-bit server certificate
// it issued for "server.test", and a self-signed 512-bit one.
class Certs {
  static std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

 public:
  // A function-local static: the first call runs the openssl commands, and later tests reuse the
  // files, which stay until the program ends.
  static const Certs& Get() {
    static Certs certs;
    return certs;
  }
  std::string Path(const std::string& name) const { return dir_.File(name); }
  // Stays false unless the whole command chain exits with 0; SetUp stops there, before any
  // certificate is loaded.
  bool ok = false;

 private:
  Certs() {
    const std::string d = dir_.path();
    // Names as PrintableString: the name check reads the string types of
    // the certificates it was made for, which do not include UTF8String.
    dir_.Write("req.cnf", Bytes("[req]\ndistinguished_name = dn\nstring_mask = nombstr\n[dn]\n"));
    // The && order matters: the CA key and certificate must exist before the x509 step signs s.csr
    // with them, and the first failing command stops the rest.
    const std::string cmd =
        "cd " + d +
        " && openssl req -config req.cnf -x509 -newkey rsa:1024 -nodes -keyout ca.key -out ca.pem -days 30 -sha1"
        " -subj '/O=Layer Test/CN=Layer Test CA' -addext 'basicConstraints=critical,CA:TRUE'"
        " -addext 'keyUsage=keyCertSign,cRLSign'"
        " && openssl req -config req.cnf -newkey rsa:1024 -nodes -keyout s.key -out s.csr -subj '/O=Layer Test/CN=server.test'"
        " && openssl x509 -req -in s.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -sha1 -out server.pem"
        " && openssl req -config req.cnf -x509 -newkey rsa:512 -nodes -keyout small.key -out small.pem -days 30 -sha1"
        " -subj '/O=Layer Test/CN=small.test'";
    int status = -1;
    // The parentheses run the chain in a subshell, so the redirection silences each command in it
    // and not just the last one.
    Shell("(" + cmd + ") >/dev/null 2>&1", &status);
    ok = status == 0;
  }
  ks::testing::TempDir dir_;
};

constexpr unsigned int kCaTrust = TRUST_VALID_CA | TRUST_TRUSTED_CA | TRUST_TRUSTED_CLIENT_CA;

// Each test gets its own module database, certificate database and secured socket. key_ is
// generated apart from the certificates: SSL_ConfigSecureServer compares the certificate's
// algorithm with the kind, so the pair need not match.
class ServerConfigTest : public ::testing::Test {
 protected:
  // The order counts: the modules come up before the key is generated, and db_ becomes the default
  // database before the socket is imported, because a new socket's certificate hook takes the
  // default database as its argument. A failed assertion here skips the test body, but TearDown
  // still runs.
  void SetUp() override {
    ASSERT_TRUE(Certs::Get().ok);
    ASSERT_EQ(SECMOD_init(dir_.File("secmod.db").c_str()), SEC_SUCCESS);
    std::string db = dir_.File("cert7.db");
    ASSERT_EQ(CERT_OpenCertDBFilename(&db_, db.data(), PR_FALSE), SEC_SUCCESS);
    CERT_SetDefaultCertDB(&db_);
    Cert ca = Load("ca.pem");
    ASSERT_NE(ca, nullptr);
    CERTCertTrust trust{kCaTrust, kCaTrust, kCaTrust};
    // Stored with its trust, the CA can still be found in db_ after the local reference goes at
    // the end of SetUp; chain building and verification depend on that.
    ASSERT_EQ(CERT_AddTempCertToPerm(ca.get(), const_cast<char*>("Layer Test CA"), &trust), SEC_SUCCESS);
    server_ = Load("server.pem");
    small_ = Load("small.pem");
    ASSERT_NE(server_, nullptr);
    ASSERT_NE(small_, nullptr);
    key_ = SECKEY_CreateRSAPrivateKey(1024, &pub_, nullptr);
    ASSERT_NE(key_, nullptr);
    ASSERT_NE(pair_.a, nullptr);
    // The import layers onto the descriptor in place and returns the same pointer. pair_.b is left
    // plain, which RefusedConfigurations makes use of.
    ASSERT_EQ(SSL_ImportFD(nullptr, pair_.a), pair_.a);
    ASSERT_EQ(SSL_Enable(pair_.a, SSL_OPT_SECURITY, 1), 0);
    ss_ = ssl_FindSocket(pair_.a);
  }
  // Releases in reverse order of dependence: first the socket, which holds certificate references
  // and key copies, then the fixture's certificates while db_ is still open, and the keys while
  // the modules are still up. pair_.a is nulled because pair_ itself is destroyed only after
  // TearDown.
  void TearDown() override {
    if (pair_.a != nullptr) PR_Close(pair_.a);
    pair_.a = nullptr;
    server_.reset();
    small_.reset();
    SECKEY_DestroyPrivateKey(key_);
    SECKEY_DestroyPublicKey(pub_);
    CERT_CloseCertDB(&db_);
    SECMOD_Shutdown();
  }
  // Takes the first PEM block of the file, or gives null when there is none. item merely points
  // into blocks, which goes at return, so the last argument asks for a copy of the DER bytes.
  Cert Load(const std::string& name) {
    auto blocks = ks::testing::ReadPemBlocks(Certs::Get().Path(name));
    if (blocks.empty()) return nullptr;
    SECItem item{};
    item.data = blocks[0].data();
    item.len = static_cast<unsigned int>(blocks[0].size());
    return Cert(CERT_NewTempCertificate(&db_, &item, nullptr, PR_FALSE, PR_TRUE));
  }

  ks::cert::testing::VerifierScope verifier_;
  ks::testing::TempDir dir_;
  CERTCertDBHandle db_{};
  Cert server_, small_;
  SECKEYPrivateKey* key_ = nullptr;
  SECKEYPublicKey* pub_ = nullptr;
  SocketPair pair_;
  // Borrowed from pair_.a and not freed here; it is no longer valid once TearDown closes that
  // descriptor.
  sslSocket* ss_ = nullptr;
};

TEST_F(ServerConfigTest, RefusedConfigurations) {
  struct Case {
    const char* name;
    bool cert, key;
    // An int and not the enum, because rows such as 5 and -1 name no kind.
    int kea;
    int error;
  };
  // The rows follow the order of the checks: a certificate without a key or the reverse, then the
  // range, then the match. The range check lets SSL_KEA_SIZE itself through, so the count is
  // refused as a mismatch, even with no certificate, while 5 and -1 are out of range.
  const Case cases[] = {
      {"RSA certificate as Diffie-Hellman", true, true, SSL_KEA_DH, SSL_ERROR_CERT_KEA_MISMATCH},
      {"RSA certificate as Fortezza", true, true, SSL_KEA_FORTEZZA, SSL_ERROR_CERT_KEA_MISMATCH},
      {"RSA certificate as no exchange", true, true, SSL_KEA_NULL, SSL_ERROR_CERT_KEA_MISMATCH},
      {"the kind count itself", true, true, SSL_KEA_SIZE, SSL_ERROR_CERT_KEA_MISMATCH},
      {"kind 5", true, true, 5, SECERR_MAIL_UNSUPPORTED_KEYALG},
      {"negative kind", true, true, -1, SECERR_MAIL_UNSUPPORTED_KEYALG},
      {"certificate without key", true, false, SSL_KEA_RSA, SECERR_INVALID_ARGS},
      {"key without certificate", false, true, SSL_KEA_RSA, SECERR_INVALID_ARGS},
      {"no certificate for the kind count", false, false, SSL_KEA_SIZE, SSL_ERROR_CERT_KEA_MISMATCH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared so that an error left by the row before cannot pass for this one's.
    PR_SetError(0, 0);
    EXPECT_EQ(SSL_ConfigSecureServer(pair_.a, c.cert ? server_.get() : nullptr, c.key ? key_ : nullptr,
                                     static_cast<SSLKEAType>(c.kea)),
              -1);
    EXPECT_EQ(PR_GetError(), c.error);
    // The refusals return before ClearSlot and before anything is stored, so the slots stay as
    // empty as they began.
    for (int i = 0; i < SSL_KEA_SIZE; ++i) EXPECT_EQ(ss_->serverCert[i], nullptr);
  }
  // pair_.b was never imported, so the socket lookup fails before the arguments are looked at.
  EXPECT_EQ(SSL_ConfigSecureServer(pair_.b, server_.get(), key_, SSL_KEA_RSA), -1);
  EXPECT_EQ(PR_GetError(), PR_BAD_DESCRIPTOR_ERROR);
}

TEST_F(ServerConfigTest, RsaServerWithStepDownPair) {
  ASSERT_EQ(SSL_ConfigSecureServer(pair_.a, server_.get(), key_, SSL_KEA_RSA), 0);
  // The same pointer, because duplicating a certificate adds a reference to the record instead of
  // copying it.
  EXPECT_EQ(ss_->serverCert[SSL_KEA_RSA], server_.get());
  // The chain comes from the default database: the server, then its CA.
  CERTCertificateList* chain = ss_->serverCertChain[SSL_KEA_RSA];
  ASSERT_NE(chain, nullptr);
  ASSERT_EQ(chain->len, 2);
  EXPECT_EQ(SECITEM_CompareItem(&chain->certs[0], &server_->derCert), 0);
  // A copy of the key, not the caller's record.
  ASSERT_NE(ss_->serverKey[SSL_KEA_RSA], nullptr);
  EXPECT_NE(ss_->serverKey[SSL_KEA_RSA], key_);
  // A 1024-bit key gets a fresh 512-bit pair.
  ssl3KeyPair* pair = ss_->stepDownKeyPair;
  ASSERT_NE(pair, nullptr);
  EXPECT_EQ(pair->refCount, 1);
  // The strength is in bytes: 64 * 8 = 512 bits.
  EXPECT_EQ(SECKEY_PublicKeyStrength(pair->pubKey), 64u);
  ASSERT_NE(pair->privKey, nullptr);
  // The CA names a server asks for client certificates with.
  ASSERT_NE(ssl3_server_ca_list, nullptr);
  // The list is process-wide and built once, so it may date from an earlier test's database; each
  // of those held the same trusted CA, hence at least one name.
  EXPECT_GE(ssl3_server_ca_list->nnames, 1);

  // Configuring again replaces the pair.
  ASSERT_EQ(SSL_ConfigSecureServer(pair_.a, server_.get(), key_, SSL_KEA_RSA), 0);
  ASSERT_NE(ss_->stepDownKeyPair, nullptr);
  // A count of 1 means the socket alone holds the new pair. Comparing pointers would prove little,
  // since a new pair may land at the freed address.
  EXPECT_EQ(ss_->stepDownKeyPair->refCount, 1);

  // A null certificate and key clear the slot and the pair.
  ASSERT_EQ(SSL_ConfigSecureServer(pair_.a, nullptr, nullptr, SSL_KEA_RSA), 0);
  EXPECT_EQ(ss_->serverCert[SSL_KEA_RSA], nullptr);
  EXPECT_EQ(ss_->serverCertChain[SSL_KEA_RSA], nullptr);
  EXPECT_EQ(ss_->serverKey[SSL_KEA_RSA], nullptr);
  // ClearSlot does not touch the pair; it goes because the step-down call also runs for the RSA
  // kind when no certificate is given.
  EXPECT_EQ(ss_->stepDownKeyPair, nullptr);
}

TEST_F(ServerConfigTest, SmallKeyNeedsNoStepDownPair) {
  // key_ is the same 1024-bit key as in the test above, so the 512-bit certificate is the one
  // difference and its size decides that no pair is made.
  ASSERT_EQ(SSL_ConfigSecureServer(pair_.a, small_.get(), key_, SSL_KEA_RSA), 0);
  EXPECT_EQ(ss_->stepDownKeyPair, nullptr);
  // A self-signed certificate is its own chain.
  ASSERT_NE(ss_->serverCertChain[SSL_KEA_RSA], nullptr);
  EXPECT_EQ(ss_->serverCertChain[SSL_KEA_RSA]->len, 1);
}

// The model test compares the addresses of these two hooks and runs no handshake, so their results
// play no part.
int AcceptAll(void*, PRFileDesc*, PRBool, PRBool) { return 0; }
int RefuseAll(void*, PRFileDesc*) { return -1; }

TEST_F(ServerConfigTest, ModelImportCopiesTheServerSide) {
  // Its address serves as the argument of both hooks and the PIN callback; the value is not read.
  int arg = 0;
  ASSERT_EQ(SSL_ConfigSecureServer(pair_.a, server_.get(), key_, SSL_KEA_RSA), 0);
  ASSERT_EQ(SSL_AuthCertificateHook(pair_.a, AcceptAll, &arg), 0);
  ASSERT_EQ(SSL_BadCertHook(pair_.a, RefuseAll, &arg), 0);
  ASSERT_EQ(SSL_SetPKCS11PinArg(pair_.a, &arg), 0);
  ASSERT_EQ(SSL_SetSockPeerID(pair_.a, "model"), 0);
  ASSERT_EQ(SSL_Enable(pair_.a, SSL_OPT_REQUEST_CERTIFICATE, 1), 0);
  ssl3KeyPair* shared = ss_->stepDownKeyPair;
  ASSERT_NE(shared, nullptr);
  {
    // The inner scope closes the imported socket before the last check, which needs its reference
    // to be given back.
    SocketPair other;
    ASSERT_EQ(SSL_ImportFD(pair_.a, other.a), other.a);
    sslSocket* ns = ssl_FindSocket(other.a);
    ASSERT_NE(ns, nullptr);
    EXPECT_EQ(ns->ops, &ssl_secure_ops);
    EXPECT_EQ(ns->requestCertificate, 1u);
    EXPECT_STREQ(ns->peerID, "model");
    EXPECT_EQ(ns->authCertificate, AcceptAll);
    EXPECT_EQ(ns->authCertificateArg, &arg);
    EXPECT_EQ(ns->handleBadCert, RefuseAll);
    EXPECT_EQ(ns->badCertArg, &arg);
    EXPECT_EQ(ns->pkcs11PinArg, &arg);
    EXPECT_EQ(ns->serverCert[SSL_KEA_RSA], server_.get());
    ASSERT_NE(ns->serverCertChain[SSL_KEA_RSA], nullptr);
    // Chain and key are separate copies, unlike the certificate, because each socket's ClearSlot
    // destroys its own.
    EXPECT_NE(ns->serverCertChain[SSL_KEA_RSA], ss_->serverCertChain[SSL_KEA_RSA]);
    EXPECT_EQ(ns->serverCertChain[SSL_KEA_RSA]->len, 2);
    ASSERT_NE(ns->serverKey[SSL_KEA_RSA], nullptr);
    EXPECT_NE(ns->serverKey[SSL_KEA_RSA], ss_->serverKey[SSL_KEA_RSA]);
    // The pair is shared, with one more reference.
    EXPECT_EQ(ns->stepDownKeyPair, shared);
    EXPECT_EQ(shared->refCount, 2);
    ASSERT_NE(ns->sec, nullptr);
    EXPECT_NE(ns->sec, ss_->sec);
  }
  // Back from 2 to 1: the copy's end released one reference and the model's pair lives on.
  EXPECT_EQ(shared->refCount, 1);
}

TEST_F(ServerConfigTest, KeyPairRecords) {
  // The refused calls must leave key_ and pub_ alone, since TearDown destroys both.
  EXPECT_EQ(ssl3_NewKeyPair(nullptr, pub_), nullptr);
  EXPECT_EQ(PR_GetError(), PR_INVALID_ARGUMENT_ERROR);
  EXPECT_EQ(ssl3_NewKeyPair(key_, nullptr), nullptr);
  EXPECT_EQ(ssl3_GetKeyPairRef(nullptr), nullptr);
  ssl3_FreeKeyPair(nullptr);
  SECKEYPublicKey* pub = nullptr;
  // A pair of its own, because the record takes over both keys and destroys them with the last
  // reference; key_ and pub_ would then be destroyed again in TearDown.
  SECKEYPrivateKey* priv = SECKEY_CreateRSAPrivateKey(512, &pub, nullptr);
  ASSERT_NE(priv, nullptr);
  ssl3KeyPair* pair = ssl3_NewKeyPair(priv, pub);
  ASSERT_NE(pair, nullptr);
  EXPECT_EQ(pair->refCount, 1);
  EXPECT_EQ(ssl3_GetKeyPairRef(pair), pair);
  EXPECT_EQ(pair->refCount, 2);
  ssl3_FreeKeyPair(pair);
  EXPECT_EQ(pair->refCount, 1);
  ssl3_FreeKeyPair(pair);  // the last reference destroys both keys
}

// Shows that trust and name are judged apart: a trusted certificate fails as a client's peer on
// its name alone, an untrusted one fails even with the right name, and a server checks no name.
TEST_F(ServerConfigTest, DefaultCertificateCheck) {
  struct Case {
    const char* name;
    bool smallCert;     // the untrusted self-signed certificate
    bool isServer;
    const char* url;    // null: none set
    int result;
    int error;          // when refused; 0: any verification error
  };
  const Case cases[] = {
      {"client without a URL", false, false, nullptr, -1, SSL_ERROR_BAD_CERT_DOMAIN},
      {"client with an empty URL", false, false, "", -1, SSL_ERROR_BAD_CERT_DOMAIN},
      {"client with the right name", false, false, "server.test", 0, 0},
      {"client with the name in capitals", false, false, "SERVER.test", 0, 0},
      {"client with another name", false, false, "other.test", -1, SSL_ERROR_BAD_CERT_DOMAIN},
      {"client with an address", false, false, "127.0.0.1", -1, SSL_ERROR_BAD_CERT_DOMAIN},
      {"server checking a client certificate", false, true, nullptr, 0, 0},
      {"untrusted certificate, right name", true, false, "small.test", -1, 0},
      {"untrusted client certificate", true, true, nullptr, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CERTCertificate* peer = c.smallCert ? small_.get() : server_.get();
    // The socket owns the reference in peerCert, so the previous row's is released before it is
    // overwritten; the first row finds null.
    if (ss_->sec->peerCert != nullptr) CERT_DestroyCertificate(ss_->sec->peerCert);
    ss_->sec->peerCert = CERT_DupCertificate(peer);
    // Set for null rows too, so that the name of the row before does not linger.
    ASSERT_EQ(SSL_SetURL(pair_.a, c.url), 0);
    PR_SetError(0, 0);
    EXPECT_EQ(SSL_AuthCertificate(&db_, pair_.a, PR_TRUE, c.isServer), c.result) << PR_GetError();
    if (c.result < 0 && c.error != 0) {
      EXPECT_EQ(PR_GetError(), c.error);
    } else if (c.result < 0) {
      EXPECT_NE(PR_GetError(), 0);
      // For small.test the name is right, so a domain error would mean the wrong check had refused
      // it.
      EXPECT_NE(PR_GetError(), SSL_ERROR_BAD_CERT_DOMAIN);
    }
    // The accessors hand out references of their own.
    Cert seen(SSL_PeerCertificate(pair_.a));
    EXPECT_EQ(seen.get(), peer);
  }
  // Without a peer certificate nothing is accepted.
  CERT_DestroyCertificate(ss_->sec->peerCert);
  ss_->sec->peerCert = nullptr;
  // Asked as a server, which needs no name, so the missing certificate is what causes the refusal.
  EXPECT_EQ(SSL_AuthCertificate(&db_, pair_.a, PR_TRUE, PR_TRUE), -1);
  // The default hook of a new socket is this check on the default database.
  EXPECT_EQ(ss_->authCertificate, SSL_AuthCertificate);
  // Holds because SetUp made db_ the default before importing the socket.
  EXPECT_EQ(ss_->authCertificateArg, &db_);
}

TEST_F(ServerConfigTest, ChallengeSignedWithTheKey) {
  unsigned char challenge[16];
  for (int i = 0; i < 16; ++i) challenge[i] = static_cast<unsigned char>(i * 13);
  SECItem data{};
  data.data = challenge;
  data.len = sizeof challenge;
  SECItem out{};
  ASSERT_EQ(SSL_EncryptChallenge(&out, &data, key_), 0);
  // An RSA signature is as long as the modulus: 1024 / 8 = 128 bytes.
  EXPECT_EQ(out.len, 128u);
  // The public half checks it.
  EXPECT_EQ(PK11_Verify(pub_, &out, &data, nullptr), SEC_SUCCESS);
  // One flipped bit must break the check, which shows that the success above depended on the data.
  challenge[0] ^= 1;
  EXPECT_NE(PK11_Verify(pub_, &out, &data, nullptr), SEC_SUCCESS);
  PORT_Free(out.data);
  EXPECT_EQ(SSL_EncryptChallenge(&out, &data, nullptr), -1);
  EXPECT_EQ(PR_GetError(), SECERR_INVALID_ARGS);
}

}  // namespace
}  // namespace ks::ssltest
