// Socket records for the engine's own tests: a zero-filled sslSocket with
// its security information, as a client, a server holding an RSA key and
// chain, or a server holding none. Presence only asks whether the server
// key and chain are there, so the server's are stand-in addresses never
// used as objects.
#ifndef SECURITY_LIB_SSL_SSL_TEST_SOCKETS_H
#define SECURITY_LIB_SSL_SSL_TEST_SOCKETS_H

#include <memory>

#include "security/lib/ssl/internal.h"
#include "security/lib/util/memory.h"

namespace ks::ssl::testing {

class TestSocket {
 public:
  enum Kind { kClient, kServerWithRSA, kServerWithoutKey };

  explicit TestSocket(Kind kind) : ss_(new sslSocket{}), sec_(new sslSecurityInfo{}) {
    ss_->sec = sec_.get();
    ss_->enableSSL2 = 1;
    ss_->enableSSL3 = 1;
    sec_->isServer = kind != kClient ? PR_TRUE : PR_FALSE;
    if (kind == kServerWithRSA) {
      ss_->serverKey[SSL_KEA_RSA] = reinterpret_cast<SECKEYPrivateKey*>(&stand_in_);
      ss_->serverCertChain[SSL_KEA_RSA] = reinterpret_cast<CERTCertificateList*>(&stand_in_);
    }
  }
  ~TestSocket() { PORT_Free(ss_->cipherSpecs); }
  TestSocket(const TestSocket&) = delete;
  TestSocket& operator=(const TestSocket&) = delete;

  sslSocket* get() { return ss_.get(); }
  sslSocket* operator->() { return ss_.get(); }

 private:
  std::unique_ptr<sslSocket> ss_;
  std::unique_ptr<sslSecurityInfo> sec_;
  char stand_in_ = 0;
};

}  // namespace ks::ssl::testing

#endif  // SECURITY_LIB_SSL_SSL_TEST_SOCKETS_H
