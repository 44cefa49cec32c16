// Signing and checking the SSL 3.0 CertificateVerify (and server key
// exchange) hashes: RSA keys take all 36 bytes (MD5 then SHA-1), DSA and
// card keys only the 20 SHA-1 bytes.
#include "security/lib/cert/certificate.h"
#include "security/lib/ssl/ssl3_sign.h"
#include "security/lib/util/item.h"
#include "security/lib/util/memory.h"

namespace {

// The bytes a key of this type signs, or false for a type that signs none.
bool SignedPart(KeyType type, const unsigned char* hashes, SECItem* part) {
  // On success part points into hashes without copying, so hashes must stay alive while part is
  // used. On false, part is left unset and must not be read.
  switch (type) {
    case rsaKey:
      *part = {0, const_cast<unsigned char*>(hashes), SSL3_FINISHED_LENGTH};
      return true;
    // The 16 MD5 bytes are skipped: 36 - 16 leaves bytes 16 to 35, the SHA-1 hash.
    case dsaKey:
    case fortezzaKey:
      *part = {0, const_cast<unsigned char*>(hashes) + 16, 20};
      return true;
    default:
      return false;
  }
}

}  // namespace

SECStatus ssl3_SignHashes(const unsigned char* hashes, SECKEYPrivateKey* key, SECItem* buf) {
  // Cleared before any check, so each failure path leaves buf empty rather than holding the
  // caller's old pointer. Data already in buf is not freed here.
  buf->data = nullptr;
  buf->len = 0;
  SECItem part;
  if (key == nullptr || !SignedPart(key->keyType, hashes, &part)) {
    PORT_SetError(SECERR_INVALID_KEY);
    return SEC_FAILURE;
  }
  // The key determines the buffer size; a 512-bit RSA key gives 64 bytes.
  const int len = PK11_SignatureLen(key);
  if (len <= 0) {
    ssl_MapLowLevelError(SSL_ERROR_SIGN_HASHES_FAILURE);
    return SEC_FAILURE;
  }
  buf->data = static_cast<unsigned char*>(PORT_Alloc(static_cast<size_t>(len)));
  if (buf->data == nullptr) return SEC_FAILURE;
  buf->len = static_cast<unsigned int>(len);
  if (PK11_Sign(key, buf, &part) != SEC_SUCCESS) {
    // Uses len, the allocated size, because PK11_Sign was handed buf and could have changed
    // buf->len.
    PORT_ZFree(buf->data, static_cast<size_t>(len));
    buf->data = nullptr;
    buf->len = 0;
    ssl_MapLowLevelError(SSL_ERROR_SIGN_HASHES_FAILURE);
    return SEC_FAILURE;
  }
  return SEC_SUCCESS;
}

SECStatus ssl3_CheckSignedHashesWithKey(const unsigned char* hashes, SECKEYPublicKey* key, SECItem* sig,
                                        void* pinArg) {
  SECItem part;
  // Unlike the signing side, key is dereferenced unchecked, so callers must pass a non-null key.
  if (!SignedPart(key->keyType, hashes, &part)) {
    PORT_SetError(SECERR_MAIL_UNSUPPORTED_KEYALG);
    return SEC_FAILURE;
  }
  if (PK11_Verify(key, sig, &part, pinArg) != SEC_SUCCESS) {
    ssl_MapLowLevelError(SSL_ERROR_BAD_HANDSHAKE_HASH_VALUE);
    return SEC_FAILURE;
  }
  return SEC_SUCCESS;
}

SECStatus ssl3_CheckSignedHashes(const unsigned char* hashes, CERTCertificate* cert, SECItem* sig, void* pinArg) {
  // No lower-level call has run yet, so the error is set outright instead of mapped.
  if (cert == nullptr) {
    PORT_SetError(SSL_ERROR_EXTRACT_PUBLIC_KEY_FAILURE);
    return SEC_FAILURE;
  }
  SECKEYPublicKey* key = CERT_ExtractPublicKey(cert);
  if (key == nullptr) {
    ssl_MapLowLevelError(SSL_ERROR_EXTRACT_PUBLIC_KEY_FAILURE);
    return SEC_FAILURE;
  }
  SECStatus rv = ssl3_CheckSignedHashesWithKey(hashes, key, sig, pinArg);
  // The extracted key belongs to this function and is released whether or not the signature
  // matched.
  SECKEY_DestroyPublicKey(key);
  return rv;
}
