// SSL 2.0 session ciphers: the key material made from the master key, the
// record MAC secrets and the token cipher contexts of a connection.
#ifndef SECURITY_LIB_SSL_SSL2_KEYS_H
#define SECURITY_LIB_SSL_SSL2_KEYS_H

#include "security/lib/ssl/internal.h"

// The kind is one the SSL 2.0 handshake implements (1-4, 6, 7).
bool ssl2_KindImplemented(int kind);

// Key material: for i from 0 to the kind's block count - 1,
// MD5(master ‖ ASCII '0' + i ‖ challenge (16) ‖ connection ID (16)). The
// first key-length bytes go to clientRead, the next to clientWrite (each
// room for 64). -1 for a kind not implemented (the error is the caller's).
SECStatus ssl2_ProduceKeys(int kind, const SECItem* masterKey, const unsigned char challenge[16],
                           const unsigned char connectionID[16], unsigned char* clientRead,
                           unsigned char* clientWrite, unsigned int* keyLen);

// Makes the connection's ciphers from its session (sid->u.ssl2: kind,
// master key, key argument) and ci's challenge and connection ID: copies
// of both keys in ci, the MD5 MAC with this side's write key as send
// secret and read key as receive secret, a decrypting and an encrypting
// token context on the best slot for the kind's mechanism with the key
// argument as IV. The client reads with the client read key; the server
// reads with the client write key. A kind not implemented: -12281 on a
// client, -12282 on a server. Earlier ciphers of the connection are
// released first. Key buffers are zeroed after use.
SECStatus ssl2_CreateSessionCypher(sslSocket* ss, SSLSessionID* sid, PRBool isClient);

#endif  // SECURITY_LIB_SSL_SSL2_KEYS_H
