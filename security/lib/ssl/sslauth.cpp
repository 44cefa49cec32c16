// The hooks that decide whom to trust, and the default certificate check.
#include "platform/runtime/errors.h"
#include "security/lib/cert/certificate.h"
#include "security/lib/cert/verify.h"
#include "security/lib/pkcs11/client.h"
#include "security/lib/ssl/internal.h"
#include "security/lib/util/memory.h"

namespace {

// The socket with its security information made, or null.
sslSocket* Secured(PRFileDesc* fd) {
  sslSocket* ss = ssl_FindSocket(fd);
  if (ss == nullptr) {
    PR_SetError(PR_BAD_DESCRIPTOR_ERROR, 0);
    return nullptr;
  }
  return ssl_CreateSecurityInfo(ss) == SEC_SUCCESS ? ss : nullptr;
}

}  // namespace

CERTCertificate* SSL_PeerCertificate(PRFileDesc* fd) {
  sslSocket* ss = ssl_FindSocket(fd);
  if (ss == nullptr || !ss->useSecurity || ss->sec == nullptr || ss->sec->peerCert == nullptr) return nullptr;
  return CERT_DupCertificate(ss->sec->peerCert);
}

int SSL_AuthCertificateHook(PRFileDesc* fd, SSLAuthCertificateFn f, void* arg) {
  sslSocket* ss = Secured(fd);
  if (ss == nullptr) return -1;
  ss->authCertificate = f;
  ss->authCertificateArg = arg;
  return 0;
}

int SSL_GetClientAuthDataHook(PRFileDesc* fd, SSLGetClientAuthDataFn f, void* arg) {
  sslSocket* ss = Secured(fd);
  if (ss == nullptr) return -1;
  ss->getClientAuthData = f;
  ss->getClientAuthDataArg = arg;
  return 0;
}

int SSL_BadCertHook(PRFileDesc* fd, SSLBadCertFn f, void* arg) {
  sslSocket* ss = Secured(fd);
  if (ss == nullptr) return -1;
  ss->handleBadCert = f;
  ss->badCertArg = arg;
  return 0;
}

int SSL_SetPKCS11PinArg(PRFileDesc* fd, void* pinArg) {
  sslSocket* ss = Secured(fd);
  if (ss == nullptr) return -1;
  ss->pkcs11PinArg = pinArg;
  return 0;
}

int SSL_AuthCertificate(void* arg, PRFileDesc* fd, PRBool checkSig, PRBool isServer) {
  sslSocket* ss = ssl_FindSocket(fd);
  if (ss == nullptr) {
    PR_SetError(PR_BAD_DESCRIPTOR_ERROR, 0);
    return -1;
  }
  CERTCertificate* cert = ss->sec != nullptr ? ss->sec->peerCert : nullptr;
  if (cert == nullptr) {
    PORT_SetError(SSL_ERROR_BAD_CERTIFICATE);
    return -1;
  }
  // A server checks a client certificate; a client checks a server's.
  CERTCertUsage usage = isServer ? CERT_USAGE_SSL_CLIENT : CERT_USAGE_SSL_SERVER;
  if (CERT_VerifyCertNow(static_cast<CERTCertDBHandle*>(arg), cert, checkSig, usage, ss->pkcs11PinArg) !=
      SEC_SUCCESS) {
    return -1;
  }
  if (isServer) return 0;
  // A client also needs the name it meant to reach; without one it cannot
  // tell a valid certificate of some other host from the right one.
  const char* url = ss->sec->url;
  if (url == nullptr || url[0] == '\0' || CERT_VerifyCertName(cert, url) != SEC_SUCCESS) {
    PORT_SetError(SSL_ERROR_BAD_CERT_DOMAIN);
    return -1;
  }
  return 0;
}

int SSL_EncryptChallenge(SECItem* out, SECItem* data, SECKEYPrivateKey* key) {
  if (out == nullptr || data == nullptr || key == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return -1;
  }
  int len = PK11_SignatureLen(key);
  if (len <= 0) return -1;
  out->data = static_cast<unsigned char*>(PORT_Alloc(static_cast<size_t>(len)));
  if (out->data == nullptr) {
    out->len = 0;
    return -1;
  }
  out->len = static_cast<unsigned int>(len);
  if (PK11_Sign(key, out, data) != SEC_SUCCESS) {
    PORT_Free(out->data);
    out->data = nullptr;
    out->len = 0;
    return -1;
  }
  return 0;
}
