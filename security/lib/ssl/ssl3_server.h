// The server side of the SSL 3.0 handshake: the ClientHello (as an SSL 3.0
// record or in the SSL 2.0 format), resumption from the server session-ID
// cache, the server's flight, the client's certificate, key exchange and
// CertificateVerify, the server's Finished, and renegotiation.
//
// Secure renegotiation: a client signals support with the empty
// renegotiation_info extension or the signalling suite 0x00FF (in the SSL
// 2.0 format {0x00, 0x00, 0xFF}); the ServerHello of such a client carries
// renegotiation_info (empty on the first handshake, both Finished values of
// the last handshake on a renegotiation). A renegotiation is only ever run
// with a client that signalled and that proves it with its last Finished:
// anything else ends the connection with a fatal handshake_failure, and
// SSL_RedoHandshake on such a connection fails with
// SSL_ERROR_UNSAFE_NEGOTIATION without sending a HelloRequest.
//
// The ClientHello's extension block is read for renegotiation_info only;
// other extensions are skipped, as SSL 3.0's forward-compatibility rule
// asks. A malformed block is an illegal_parameter.
//
// A ClientKeyExchange whose RSA block does not decrypt into a 48-byte
// secret is answered with a random pre-master secret and no alert: the
// handshake fails at Finished, so a peer learns nothing from the way it
// fails; and the server's steps (one private-key operation, one random
// secret made) are the same for good and bad blocks.
//
// The Fortezza r_s of the ServerKeyExchange is 128 fresh random bytes.
#ifndef SECURITY_LIB_SSL_SSL3_SERVER_H
#define SECURITY_LIB_SSL_SSL3_SERVER_H

#include <atomic>

#include "security/lib/ssl/ssl3_state.h"

// Statistics of the server's session look-ups.
extern std::atomic<long> ssl3_hch_sid_cache_hits;
extern std::atomic<long> ssl3_hch_sid_cache_misses;
extern std::atomic<long> ssl3_hch_sid_cache_not_ok;

// The suite code a client sends to signal secure renegotiation, and the
// extension that carries the Finished values.
inline constexpr uint16_t TLS_EMPTY_RENEGOTIATION_INFO_SCSV = 0x00FF;
inline constexpr uint16_t ssl_renegotiation_info_xtn = 0xFF01;

// Handles a ClientHello body (wait-client-hello, or idle for a renegotiation
// the client starts). 0 / -1 with the alert sent and the error set.
SECStatus ssl3_HandleClientHello(sslSocket* ss, const unsigned char* b, unsigned int length);
// Sends ServerHello, Certificate, the ServerKeyExchange and
// CertificateRequest when due, and ServerHelloDone.
SECStatus ssl3_SendServerHelloSequence(sslSocket* ss);
// The RSA ClientKeyExchange body (the encrypted pre-master secret) with the
// server's key: builds the pending spec. Every block takes the same steps
// (ssl_keyblock.h), one private-key operation among them, and asks the
// same of the token; a body that is not one PKCS #1 type 2 block of the
// modulus's length holding a 48-byte secret is answered with a random
// secret and no alert, so the handshake fails at Finished. -1
// (alert sent) only when no random secret can be made, the token cannot
// make the key to be used or the cipher spec cannot be built.
SECStatus ssl3_HandleRSAClientKeyExchange(sslSocket* ss, const unsigned char* b, unsigned int length,
                                          SECKEYPrivateKey* key);
// Makes the wrap keys that cached master secrets are wrapped with, on the
// slots a server's sessions use, when they are not there yet. A server
// that forks workers after configuring calls it before forking, so every
// worker holds the same keys and resumes the sessions the others stored.
// 0, or -1 when a slot could not make its key.
SECStatus ssl3_PrepareServerWrapKeys(sslSocket* ss);
// Sends a HelloRequest (empty, flushed).
SECStatus ssl3_SendHelloRequest(sslSocket* ss);

#endif  // SECURITY_LIB_SSL_SSL3_SERVER_H
