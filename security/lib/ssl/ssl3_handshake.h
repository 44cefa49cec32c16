// What the SSL 3.0 client and server handshakes both do beyond the message
// framing (declared in ssl3_state.h): writing and reading a Certificate
// message;
// keeping a session's master secret wrapped on its token for the session
// cache and unwrapping it again to resume; holding and releasing the peer's
// certificate; storing the session after a full handshake; and marking the
// handshake complete.
#ifndef SECURITY_LIB_SSL_SSL3_HANDSHAKE_H
#define SECURITY_LIB_SSL_SSL3_HANDSHAKE_H

#include "security/lib/ssl/ssl3_state.h"

// Appends a Certificate message carrying the chain, first certificate
// first (each behind a 3-byte length, the list behind another), to the
// handshake output; the caller flushes it with the rest of its flight.
// chain must not be null. 0 / -1 with the error set.
SECStatus ssl3_SendCertificate(sslSocket* ss, const CERTCertificateList* chain);

// Reads a Certificate message body, the same way on both sides. The peer's
// certificate and public key the connection held, and the kept CA
// certificates, are released first. The first certificate becomes
// sec->peerCert; the ones behind it are kept (SSL3_CleanupPeerCerts
// releases them) so that the chain is known while the caller's hooks judge
// the certificate. The whole message is framed before anything is
// decoded. -1 with the alert sent and the error set, and nothing kept:
// - a list length that is not the rest of the message, an empty list, a
//   certificate running past the list or an empty certificate:
//   illegal_parameter and -12258 (SSL_ERROR_RX_MALFORMED_CERTIFICATE);
// - a certificate that does not decode, the peer's or any CA's:
//   bad_certificate and the decoder's error when it is specific, else
//   -12284 (SSL_ERROR_BAD_CERTIFICATE); no certificate database: the same
//   alert and -12284;
// - no memory or a failing database: no alert, that error.
SECStatus ssl3_ReadCertificateChain(sslSocket* ss, const unsigned char* b, unsigned int length);

// Releases the kept CA certificates of the peer's chain and their pool.
void SSL3_CleanupPeerCerts(SSL3State* ssl3);

// The slot's current wrap key (a new reference), with its mechanism,
// index and series through the out arguments. A slot that keeps none yet
// gets a fresh key made and installed, and the key handed back is the one
// the slot then keeps. Null when the slot has no wrap mechanism (*mech is
// then CKM_INVALID_MECHANISM) or no key can be made or installed.
PK11SymKey* ssl3_SlotWrapKey(PK11SlotInfo* slot, void* pinArg, CK_MECHANISM_TYPE* mech, int* index, int* series);

// How many bytes a wrapped master secret must come to for the session to
// take it: whatever the wrap gives, or exactly SSL3_MASTER_SECRET_LENGTH.
enum class ssl3WrappedLength { any, full };

// Wraps master on its own token with that slot's current wrap key (see
// ssl3_SlotWrapKey) into the session: the wrapped bytes, their length, the
// mechanism, wrap index, slot series, slot ID and module ID. -1 when master
// is null, there is no wrap key, the wrap fails or (with `full`) gives
// another length; the session's length and wrap fields are then left as
// they were.
SECStatus ssl3_WrapMasterSecret(PK11SymKey* master, SSLSessionID* sid, ssl3WrappedLength need, void* pinArg);

// The wrap key a session's master secret was wrapped with (a new
// reference), or null when its slot is gone or not present, or the slot's
// key has changed since (another series, or none kept).
PK11SymKey* ssl3_SessionWrapKey(const SSLSessionID* sid, void* pinArg);

// The master secret the session keeps, unwrapped on its token as a key for
// the key-block derivation (a new reference), or null when the session
// holds no wrapped secret (length 0 or over SSL3_MASTER_SECRET_LENGTH), its
// wrap key is gone (see ssl3_SessionWrapKey) or the unwrap fails.
PK11SymKey* ssl3_UnwrapMasterSecret(const SSLSessionID* sid, void* pinArg);

// Releases the peer's certificate and public key the connection holds.
void ssl3_ReleasePeer(sslSecurityInfo* sec);

// The connection's session takes its own reference to the peer's
// certificate, in place of one it had. Nothing without a session or a
// peer certificate.
void ssl3_RecordPeerCert(sslSocket* ss);

// After a full handshake: stores in the connection's session what resuming
// it needs (suite, compression, policy, and the master secret of the
// current read spec wrapped as ssl3_WrapMasterSecret does with `need`),
// then lists it in the session cache unless the socket caches nothing or
// the wrap failed. Nothing without a session.
void ssl3_StoreSession(sslSocket* ss, ssl3WrappedLength need);

// Marks the handshake complete (idle, the socket connected) and tells the
// application's handshake callback.
void ssl3_HandshakeDone(sslSocket* ss);

#endif  // SECURITY_LIB_SSL_SSL3_HANDSHAKE_H
