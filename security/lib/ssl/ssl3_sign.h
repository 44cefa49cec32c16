// Signing and checking the SSL 3.0 handshake hashes (the 36 bytes of
// ssl3_ComputeHandshakeHashes): RSA keys sign all 36 bytes, DSA and card
// keys the 20 SHA-1 bytes only.
#ifndef SECURITY_LIB_SSL_SSL3_SIGN_H
#define SECURITY_LIB_SSL_SSL3_SIGN_H

#include "security/lib/ssl/ssl3_state.h"

// The signature into buf (heap data, the caller frees it with
// SECITEM_FreeItem(buf, PR_FALSE)). -1 with -8152 for another key type,
// -12222 when the token fails.
SECStatus ssl3_SignHashes(const unsigned char* hashes, SECKEYPrivateKey* key, SECItem* buf);
// Checks sig with the certificate's public key: -12221 without one, -8144
// for another key type; a signature that does not match gives the token's
// error, or -12201 when that is not specific.
SECStatus ssl3_CheckSignedHashes(const unsigned char* hashes, CERTCertificate* cert, SECItem* sig, void* pinArg);
// The same with a public key at hand.
SECStatus ssl3_CheckSignedHashesWithKey(const unsigned char* hashes, SECKEYPublicKey* key, SECItem* sig,
                                        void* pinArg);

#endif  // SECURITY_LIB_SSL_SSL3_SIGN_H
