// Server configuration: the certificate, its chain and the private key per
// key-exchange kind, the step-down pair, and the process-wide list of CA
// names a server sends when it asks for a client certificate.
#include <mutex>

#include "platform/runtime/errors.h"
#include "security/lib/cert/certdb.h"
#include "security/lib/cert/certificate.h"
#include "security/lib/cert/trust.h"
#include "security/lib/cert/verify.h"
#include "security/lib/pkcs11/client.h"
#include "security/lib/ssl/internal.h"
#include "security/lib/util/oid.h"
#include "security/lib/util/oidtag.h"

CERTDistNames* ssl3_server_ca_list = nullptr;

namespace {

std::mutex ca_list_lock;

// The key-exchange kind a certificate's public key serves.
SSLKEAType KindOf(const CERTCertificate* cert) {
  if (cert == nullptr) return SSL_KEA_NULL;
  switch (SECOID_GetAlgorithmTag(&cert->subjectPublicKeyInfo.algorithm)) {
    case OIDTAG_PKCS1_RSA_ENCRYPTION:
    case OIDTAG_X500_RSA_ENCRYPTION:
      return SSL_KEA_RSA;
    case OIDTAG_MISSI_KEA_DSS_OLD:
    case OIDTAG_MISSI_DSS_OLD:
    case OIDTAG_MISSI_KEA_DSS:
    case OIDTAG_MISSI_DSS:
      return SSL_KEA_FORTEZZA;
    case OIDTAG_X942_DIFFIE_HELLMAN_KEY:
      return SSL_KEA_DH;
    default:
      return SSL_KEA_NULL;
  }
}

void ClearSlot(sslSocket* ss, int kea) {
  if (ss->serverCert[kea] != nullptr) CERT_DestroyCertificate(ss->serverCert[kea]);
  if (ss->serverCertChain[kea] != nullptr) CERT_DestroyCertificateList(ss->serverCertChain[kea]);
  if (ss->serverKey[kea] != nullptr) SECKEY_DestroyPrivateKey(ss->serverKey[kea]);
  ss->serverCert[kea] = nullptr;
  ss->serverCertChain[kea] = nullptr;
  ss->serverKey[kea] = nullptr;
}

// Built once from the default database; a failed build is tried again by
// the next configuration.
void BuildServerCAList() {
  std::lock_guard<std::mutex> hold(ca_list_lock);
  if (ssl3_server_ca_list == nullptr) ssl3_server_ca_list = CERT_GetSSLCACerts(CERT_GetDefaultCertDB());
}

}  // namespace

int SSL_ConfigSecureServer(PRFileDesc* fd, CERTCertificate* cert, SECKEYPrivateKey* key, SSLKEAType kea) {
  sslSocket* ss = ssl_FindSocket(fd);
  if (ss == nullptr) {
    PR_SetError(PR_BAD_DESCRIPTOR_ERROR, 0);
    return -1;
  }
  if (ssl_CreateSecurityInfo(ss) != SEC_SUCCESS) return -1;
  if ((cert == nullptr) != (key == nullptr)) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return -1;
  }
  if (kea < SSL_KEA_NULL || kea > SSL_KEA_SIZE) {
    PORT_SetError(SECERR_MAIL_UNSUPPORTED_KEYALG);
    return -1;
  }
  if (kea == SSL_KEA_SIZE || (cert != nullptr && KindOf(cert) != kea)) {
    PORT_SetError(SSL_ERROR_CERT_KEA_MISMATCH);
    return -1;
  }
  ClearSlot(ss, kea);
  if (cert != nullptr) {
    ss->serverCert[kea] = CERT_DupCertificate(cert);
    ss->serverCertChain[kea] = CERT_CertChainFromCert(CERT_GetDefaultCertDB(), cert);
    if (ss->serverCertChain[kea] == nullptr) {
      ClearSlot(ss, kea);
      return -1;
    }
    BuildServerCAList();
    ss->serverKey[kea] = SECKEY_CopyPrivateKey(key);
    if (ss->serverKey[kea] == nullptr) {
      ClearSlot(ss, kea);
      return -1;
    }
  }
  if (kea == SSL_KEA_RSA && ssl3_CreateRSAStepDownKeys(ss) != SEC_SUCCESS) return -1;
  return 0;
}
