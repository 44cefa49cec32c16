// The card (Fortezza) key exchange of SSL 3.0, both sides.
//
// The server sends 128 random bytes r_s in its ServerKeyExchange. The
// client finds a KEA certificate of its own in the server certificate's
// domain, picks 128 random bytes r_c and derives the token encryption key
// (TEK) by KEA from its KEA private key and the server's KEA value. Under
// the TEK it wraps a fresh 48-byte pre-master secret (SKIPJACK CBC64 with
// an IV the card gives) and two fresh card write keys, and sends all of it
// with its own KEA value y_c (layout: SSL3FortezzaKeys in ssl3_state.h).
// The server derives the same TEK from its card key and y_c (or the
// client certificate's KEA value), unwraps the pre-master secret and
// derives the master secret from it.
//
// With the card's own bulk cipher (0x001D) the records run under the two
// write keys and IVs of the message: the client's card makes them, the
// server unwraps the keys under the TEK. Such a session is never resumed
// (a resumption would use the same keys and IVs again). With the null
// cipher (0x001C) and RC4 (0x001E) the record keys come from the master
// secret as usual; the write keys and IVs are still made and sent, and the
// session resumes with its TEK.
//
// A client certificate that is itself a card certificate supplies the KEA
// key (y_c is then empty); any other client certificate signs SHA-1(y_c)
// into the 40-byte y_signature, which only a DSA key's signature fits, and
// the server checks that signature before it uses y_c.
#ifndef SECURITY_LIB_SSL_SSL3_FORTEZZA_H
#define SECURITY_LIB_SSL_SSL3_FORTEZZA_H

#include "security/lib/ssl/ssl3_state.h"

// Server: appends the ServerKeyExchange, 128 fresh random bytes r_s (kept
// in the state for the key exchange). -1 with the error set.
SECStatus ssl3_SendFortezzaServerKeyExchange(sslSocket* ss);

// Client: takes r_s from the server's ServerKeyExchange body. -1 with
// illegal_parameter sent and -12257 when it is not 128 bytes.
SECStatus ssl3_HandleFortezzaServerKeyExchange(sslSocket* ss, const unsigned char* b, unsigned int length);

// Client, at the server's Certificate: completes the server certificate's
// key parameters from its chain and checks that we hold a KEA certificate
// of its domain. -1 with SSL_ERROR_FORTEZZA_PQG (no alert sent).
SECStatus ssl3_FortezzaCheckServerCert(sslSocket* ss);

// Our user KEA certificate in the domain of the server's certificate (a
// new reference), never the server's own certificate even when its token
// is visible to us. Null with SSL_ERROR_FORTEZZA_PQG when none.
CERTCertificate* ssl3_FortezzaFindOurKEACert(CERTCertificate* serverCert, void* pinArg);

// Client: builds the pending spec and appends the ClientKeyExchange.
// serverKey is the server certificate's card key (the caller's). -1 with
// the error set and no alert sent: -12267 without a KEA certificate of
// ours, -8166 without its private key, -12241 when the server sent no r_s
// (no ServerKeyExchange) in this handshake, -12204 without a token for the
// pre-master secret, -12219 for other failures.
SECStatus ssl3_SendFortezzaClientKeyExchange(sslSocket* ss, SECKEYPublicKey* serverKey);

// Server: handles the Fortezza ClientKeyExchange body with the server's
// card private key. Builds the pending spec and records the TEK in the
// session. -1 with the alert sent and the error set: illegal_parameter and
// -12253 for a malformed body, illegal_parameter and -12219 for a y_c or
// y_signature that does not fit the client's certificate,
// handshake_failure and -12211 when the pre-master secret does not unwrap.
SECStatus ssl3_HandleFortezzaClientKeyExchange(sslSocket* ss, const unsigned char* b, unsigned int length,
                                               SECKEYPrivateKey* serverKey);

#endif  // SECURITY_LIB_SSL_SSL3_FORTEZZA_H
