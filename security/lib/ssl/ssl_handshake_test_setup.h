// The set-up the handshake tests share: the token modules and a
// certificate database in a temporary directory, CAs trusted in it and
// temporary certificates, the SSL 3.0 suites switched on or off, a socket
// made secure, and libcrypto's side of the RSA operations (a token key as a
// libcrypto key; PKCS #1 v1.5 encryption, decryption, raw signatures and
// their recovery).
#ifndef SECURITY_LIB_SSL_SSL_HANDSHAKE_TEST_SETUP_H
#define SECURITY_LIB_SSL_SSL_HANDSHAKE_TEST_SETUP_H

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/runtime/errors.h"
#include "security/lib/cert/cert_store.h"
#include "security/lib/cert/certdb.h"
#include "security/lib/cert/certificate.h"
#include "security/lib/cert/trust.h"
#include "security/lib/pkcs11/modules.h"
#include "security/lib/ssl/internal.h"
#include "security/lib/ssl/ssl.h"
#include "security/lib/ssl/ssl_ciphers.h"
#include "security/lib/ssl/ssl_tables.h"
#include "tests/support/temp_dir.h"

namespace ks::ssltest {

// The trust of the CA a test's peers chain to: a valid CA, trusted for SSL
// servers and as a client CA.
inline constexpr unsigned int kTestCaTrust = TRUST_VALID_CA | TRUST_TRUSTED_CA | TRUST_TRUSTED_CLIENT_CA;

// A certificate database in a temporary directory of its own, opened as the
// process's default one, with the token modules loaded first when asked
// (their database in the same directory). Close, or the destructor, closes
// the database, stops it being the default and unloads modules it loaded.
class TestCertDB {
 public:
  enum Modules { kModulesLoaded, kLoadModules };

  TestCertDB() = default;
  ~TestCertDB() { Close(); }
  TestCertDB(const TestCertDB&) = delete;
  TestCertDB& operator=(const TestCertDB&) = delete;

  ::testing::AssertionResult Open(Modules modules) {
    if (modules == kLoadModules) {
      if (SECMOD_init(dir_.File("secmod.db").c_str()) != SEC_SUCCESS) {
        return ::testing::AssertionFailure() << "the token modules did not load: " << PORT_GetError();
      }
      loadedModules_ = true;
    }
    std::string path = dir_.File("cert7.db");
    if (CERT_OpenCertDBFilename(&db_, path.data(), PR_FALSE) != SEC_SUCCESS) {
      return ::testing::AssertionFailure() << "the certificate database did not open: " << PORT_GetError();
    }
    open_ = true;
    CERT_SetDefaultCertDB(&db_);
    return ::testing::AssertionSuccess();
  }

  void Close() {
    if (open_) {
      if (CERT_GetDefaultCertDB() == &db_) CERT_SetDefaultCertDB(nullptr);
      CERT_CloseCertDB(&db_);
      open_ = false;
    }
    if (loadedModules_) {
      SECMOD_Shutdown();
      loadedModules_ = false;
    }
  }

  CERTCertDBHandle* handle() { return &db_; }

 private:
  ks::testing::TempDir dir_;
  CERTCertDBHandle db_{};
  bool open_ = false;
  bool loadedModules_ = false;
};

// A temporary certificate from DER in the default database, or null.
inline CERTCertificate* TempCertificate(const std::vector<unsigned char>& der) {
  SECItem item{0, const_cast<unsigned char*>(der.data()), static_cast<unsigned int>(der.size())};
  return CERT_NewTempCertificate(CERT_GetDefaultCertDB(), &item, nullptr, PR_FALSE, PR_TRUE);
}

// Keeps the DER certificate in the default database under the nickname as
// a CA with kTestCaTrust and `extraTrust` for every use.
inline ::testing::AssertionResult AddTrustedCA(const std::vector<unsigned char>& der, const char* nickname,
                                               unsigned int extraTrust = 0) {
  CERTCertificate* ca = TempCertificate(der);
  if (ca == nullptr) return ::testing::AssertionFailure() << nickname << " did not decode: " << PORT_GetError();
  const unsigned int bits = kTestCaTrust | extraTrust;
  CERTCertTrust trust{bits, bits, bits};
  const SECStatus rv = CERT_AddTempCertToPerm(ca, const_cast<char*>(nickname), &trust);
  CERT_DestroyCertificate(ca);
  if (rv != SEC_SUCCESS) return ::testing::AssertionFailure() << nickname << " was not kept: " << PORT_GetError();
  return ::testing::AssertionSuccess();
}

// Every SSL 3.0 suite allowed by policy and enabled, or neither.
inline void SetEverySsl3Suite(bool on) {
  for (const ssl3CipherSuiteCfg& row : cipherSuites) {
    SSL_SetPolicy(row.cipher_suite, on ? SSL_ALLOWED : SSL_NOT_ALLOWED);
    SSL_EnableCipher(row.cipher_suite, on ? PR_TRUE : PR_FALSE);
  }
}

// fd with the "SSL" layer pushed and security on: its socket record, or
// null when either step fails.
inline sslSocket* MakeSecure(PRFileDesc* fd) {
  if (SSL_ImportFD(nullptr, fd) != fd || SSL_Enable(fd, SSL_OPT_SECURITY, 1) != 0) return nullptr;
  return ssl_FindSocket(fd);
}

// An authenticate-certificate hook that accepts every certificate (the
// default check is tested apart).
inline int AcceptAll(void*, PRFileDesc*, PRBool, PRBool) { return 0; }

// libcrypto's RSA public key with the modulus and exponent of a token key
// (EVP_PKEY_free), or null.
inline EVP_PKEY* EvpFromTokenKey(const SECKEYPublicKey* pub) {
  const SECItem& n = pub->u.rsa.modulus;
  const SECItem& e = pub->u.rsa.publicExponent;
  BIGNUM* bn = BN_bin2bn(n.data, static_cast<int>(n.len), nullptr);
  BIGNUM* be = BN_bin2bn(e.data, static_cast<int>(e.len), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* cx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_fromdata_init(cx);
  EVP_PKEY_fromdata(cx, &pkey, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(cx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn);
  BN_free(be);
  return pkey;
}

namespace rsa_detail {
using Init = int (*)(EVP_PKEY_CTX*);
using Op = int (*)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t);
inline std::vector<unsigned char> Run(EVP_PKEY* key, const std::vector<unsigned char>& in, Init init, Op op) {
  EVP_PKEY_CTX* cx = EVP_PKEY_CTX_new(key, nullptr);
  std::vector<unsigned char> out(512);
  size_t len = out.size();
  const bool ok = cx != nullptr && init(cx) == 1 && EVP_PKEY_CTX_set_rsa_padding(cx, RSA_PKCS1_PADDING) == 1 &&
                  op(cx, out.data(), &len, in.data(), in.size()) == 1;
  EVP_PKEY_CTX_free(cx);
  out.resize(ok ? len : 0);
  return out;
}
}  // namespace rsa_detail

// PKCS #1 v1.5 with libcrypto: encryption, decryption, a raw signature
// over the bytes themselves (no DigestInfo, as SSL 3.0 signs its 36 bytes)
// and what a signature recovers. Empty on failure.
inline std::vector<unsigned char> RsaEncrypt(EVP_PKEY* key, const std::vector<unsigned char>& in) {
  return rsa_detail::Run(key, in, EVP_PKEY_encrypt_init, EVP_PKEY_encrypt);
}
inline std::vector<unsigned char> RsaDecrypt(EVP_PKEY* key, const std::vector<unsigned char>& in) {
  return rsa_detail::Run(key, in, EVP_PKEY_decrypt_init, EVP_PKEY_decrypt);
}
inline std::vector<unsigned char> RsaSignRaw(EVP_PKEY* key, const std::vector<unsigned char>& in) {
  return rsa_detail::Run(key, in, EVP_PKEY_sign_init, EVP_PKEY_sign);
}
inline std::vector<unsigned char> RsaRecover(EVP_PKEY* key, const std::vector<unsigned char>& sig) {
  return rsa_detail::Run(key, sig, EVP_PKEY_verify_recover_init, EVP_PKEY_verify_recover);
}

}  // namespace ks::ssltest

#endif  // SECURITY_LIB_SSL_SSL_HANDSHAKE_TEST_SETUP_H
