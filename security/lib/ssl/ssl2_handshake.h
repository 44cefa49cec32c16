// The SSL 2.0 handshake steps beyond internal.h: the record-gathering step
// every handshake runs between messages, the peer look-up, the server's
// SSL 2.0 answer to a CLIENT-HELLO and the SSL 2.0 branches of the restart
// calls.
//
// Messages each side must see before it is done: a client the master key
// (its own or a resumed one), SERVER-VERIFY and SERVER-FINISHED; a server
// the master key, CLIENT-FINISHED and, when it asks for one,
// CLIENT-CERTIFICATE. Each side sends its own finished message once all
// the others are in.
#ifndef SECURITY_LIB_SSL_SSL2_HANDSHAKE_H
#define SECURITY_LIB_SSL_SSL2_HANDSHAKE_H

#include "security/lib/ssl/internal.h"
#include "security/lib/ssl/ssl2_messages.h"

// The step that gathers one record: the SSL 3.0 gatherer (until the SSL
// 3.0 handshake is idle) once the socket speaks SSL 3.0, else the SSL 2.0
// one. A whole record clears the handshake slot (0); a switch to SSL 3.0
// answers -2 so the driver calls it again; end of stream is -1 with -5938.
int ssl2_GatherRecordStep(sslSocket* ss);

// Fills ss->sec->ci.peer with the peer's IPv4 address and port (the SOCKS
// destination when one is set; zeros for a peer of another family). -1 when
// the lower layer cannot name its peer.
int ssl_GetPeerInfo(sslSocket* ss);

// Server: an SSL 2.0 CLIENT-HELLO record body (type byte first), answered
// with SERVER-HELLO. Bad lengths -12282, a version below 2 -12279, no kind
// in common ERROR no-cipher and -12286.
int ssl2_ServeClientHello(sslSocket* ss, unsigned char* data, unsigned int len);

// Server: the master key of a CLIENT-MASTER-KEY becomes the session's
// (ci->sid) and the connection's ciphers are made from it. A kind the
// server did not offer or no longer allows, or a key or clear-key length
// not the kind's, is refused before anything else: ERROR no-cipher and
// -12282. Otherwise every block takes the same steps (ssl_keyblock.h): a
// block that is not a PKCS #1 type 2 block of exactly the modulus length
// holding the kind's secret length (with SSL 3.0 enabled, also one marked
// by a rolled-back client) gives the master key a random secret part
// instead, and the error code -12282; the handshake goes on and fails
// later. -1 when no random secret, memory or ciphers could be had.
int ssl2_ServerSetupSessionCypher(sslSocket* ss, const ssl2ClientMasterKey& cmk);

// The SSL 2.0 branches of SSL_RestartHandshakeAfterCertReq (a certificate
// and key sign the server's challenge; without them ERROR no-certificate is
// sent) and SSL_RestartHandshakeAfterServerCert (the refused certificate
// is accepted after all). Both lift the pause and arm the next step.
int ssl2_RestartAfterCertReq(sslSocket* ss, CERTCertificate* cert, SECKEYPrivateKey* key);
int ssl2_RestartAfterServerCert(sslSocket* ss);

#endif  // SECURITY_LIB_SSL_SSL2_HANDSHAKE_H
