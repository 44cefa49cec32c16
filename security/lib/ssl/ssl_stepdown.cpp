// The server's step-down key pair: a temporary 512-bit RSA pair for export
// key exchanges when the server's own RSA key is longer. Sockets copied
// from one model share it; the count changes atomically.
#include "platform/runtime/atomic.h"
#include "platform/runtime/errors.h"
#include "security/lib/cert/certificate.h"
#include "security/lib/key/key_records.h"
#include "security/lib/pkcs11/client.h"
#include "security/lib/ssl/internal.h"
#include "security/lib/util/memory.h"

namespace {

// Export key exchanges allow RSA moduli of at most this many bytes.
constexpr unsigned kExportModulusBytes = 64;
constexpr int kStepDownBits = 512;

}  // namespace

ssl3KeyPair* ssl3_NewKeyPair(SECKEYPrivateKey* privKey, SECKEYPublicKey* pubKey) {
  if (privKey == nullptr || pubKey == nullptr) {
    PR_SetError(PR_INVALID_ARGUMENT_ERROR, 0);
    return nullptr;
  }
  auto* pair = static_cast<ssl3KeyPair*>(PORT_ZAlloc(sizeof(ssl3KeyPair)));
  if (pair == nullptr) return nullptr;
  pair->privKey = privKey;
  pair->pubKey = pubKey;
  pair->refCount = 1;
  return pair;
}

ssl3KeyPair* ssl3_GetKeyPairRef(ssl3KeyPair* keyPair) {
  if (keyPair != nullptr) PR_AtomicIncrement(&keyPair->refCount);
  return keyPair;
}

void ssl3_FreeKeyPair(ssl3KeyPair* keyPair) {
  if (keyPair == nullptr || PR_AtomicDecrement(&keyPair->refCount) != 0) return;
  SECKEY_DestroyPrivateKey(keyPair->privKey);
  SECKEY_DestroyPublicKey(keyPair->pubKey);
  PORT_ZFree(keyPair, sizeof(*keyPair));
}

SECStatus ssl3_CreateRSAStepDownKeys(sslSocket* ss) {
  ssl3_FreeKeyPair(ss->stepDownKeyPair);
  ss->stepDownKeyPair = nullptr;
  CERTCertificate* cert = ss->serverCert[SSL_KEA_RSA];
  if (cert == nullptr || ss->serverKey[SSL_KEA_RSA] == nullptr) return SEC_SUCCESS;
  SECKEYPublicKey* serverPub = CERT_ExtractPublicKey(cert);
  if (serverPub == nullptr) return SEC_FAILURE;
  unsigned modulusBytes = SECKEY_PublicKeyStrength(serverPub);
  SECKEY_DestroyPublicKey(serverPub);
  // A key already within the export limit serves export exchanges itself.
  if (modulusBytes <= kExportModulusBytes) return SEC_SUCCESS;
  SECKEYPublicKey* pubKey = nullptr;
  SECKEYPrivateKey* privKey = SECKEY_CreateRSAPrivateKey(kStepDownBits, &pubKey, ss->pkcs11PinArg);
  ssl3KeyPair* pair = privKey != nullptr && pubKey != nullptr ? ssl3_NewKeyPair(privKey, pubKey) : nullptr;
  if (pair == nullptr) {
    SECKEY_DestroyPrivateKey(privKey);
    SECKEY_DestroyPublicKey(pubKey);
    ssl_MapLowLevelError(SECERR_KEYGEN_FAIL);
    return SEC_FAILURE;
  }
  ss->stepDownKeyPair = pair;
  return SEC_SUCCESS;
}
