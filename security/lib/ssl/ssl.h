// The SSL engine's public interface: an "SSL" I/O layer pushed on a runtime
// socket descriptor, its options, server configuration, the hooks that
// decide whom to trust, and the calls that reset, redo, force or observe a
// handshake.
//
// Use: SSL_ImportFD(model or null, fd) pushes the layer; every runtime call
// on fd then goes through it. A socket imported without a model starts
// PLAIN even though the default of SSL_OPT_SECURITY is 1: the security
// option takes effect when SSL_Enable(fd, SSL_OPT_SECURITY, 1) is called
// after the import, and callers do so. A model import or an accept copies
// the model's options, hooks, certificates and keys.
//
// Results: 0 for success and -1 with the thread's error code set (runtime
// codes -59xx, library codes -81xx, SSL codes from -12288, see sslerr.h);
// pointer results are null on failure.
#ifndef SECURITY_LIB_SSL_SSL_H
#define SECURITY_LIB_SSL_SSL_H

#include "platform/runtime/descriptor.h"
#include "security/lib/util/types.h"

struct CERTCertificateStr;
using CERTCertificate = CERTCertificateStr;
struct CERTCertDBHandle;
struct CERTDistNames;
struct SECKEYPrivateKey;

// Option numbers of SSL_Enable / SSL_EnableDefault. Number 4 is refused.
enum SSLOption : int {
  SSL_OPT_SECURITY = 1,             // speak SSL on this socket (default 1)
  SSL_OPT_SOCKS = 2,                // connect through a SOCKS daemon (default 0)
  SSL_OPT_REQUEST_CERTIFICATE = 3,  // as server, ask the client for a certificate (0)
  SSL_OPT_HANDSHAKE_AS_CLIENT = 5,  // client handshake even on an accepted socket (0)
  SSL_OPT_HANDSHAKE_AS_SERVER = 6,  // server handshake even on a socket that connected out (0)
  SSL_OPT_ENABLE_SSL2 = 7,          // allow SSL 2.0 (1)
  SSL_OPT_ENABLE_SSL3 = 8,          // allow SSL 3.0 (1)
  SSL_OPT_NO_CACHE = 9,             // neither look sessions up nor store them (0)
  SSL_OPT_REQUIRE_CERTIFICATE = 10, // as server: 0 never, 1 always, 2 until the first handshake (2)
};

// Key-exchange kinds; they index a socket's server certificates and keys.
enum SSLKEAType : int {
  SSL_KEA_NULL = 0,
  SSL_KEA_RSA = 1,
  SSL_KEA_DH = 2,
  SSL_KEA_FORTEZZA = 3,
  SSL_KEA_SIZE = 4,  // number of kinds; as a configuration type it is refused
};

enum SSLSecurityStatus : int {
  SSL_STATUS_OFF = 0,
  SSL_STATUS_FULL = 1,
  SSL_STATUS_REDUCED = 2,
};

// Hooks. Each is stored per socket with its argument.
// 0 accepts the peer's certificate, non-zero refuses it.
using SSLAuthCertificateFn = int (*)(void* arg, PRFileDesc* fd, PRBool checkSig, PRBool isServer);
// 0: *pRetCert and *pRetKey are supplied; -2: answer later (the handshake
// pauses until a restart call); anything else: no certificate. caNames is
// null for SSL 2.0.
using SSLGetClientAuthDataFn = int (*)(void* arg, PRFileDesc* fd, CERTDistNames* caNames,
                                       CERTCertificate** pRetCert, SECKEYPrivateKey** pRetKey);
// 0 accepts a refused certificate after all, -2 answers later, other refuses.
using SSLBadCertFn = int (*)(void* arg, PRFileDesc* fd);
// Told that a handshake completed.
using SSLHandshakeCallbackFn = void (*)(PRFileDesc* fd, void* data);

// --- Layer and options ------------------------------------------------------

// Pushes an "SSL" layer on fd and returns fd, or null (fd left as it was).
// With a model (a descriptor carrying an SSL layer) its record is copied;
// a model without the layer gives null.
PRFileDesc* SSL_ImportFD(PRFileDesc* model, PRFileDesc* fd);
// Sets one option on the socket. -8187 for option 4, numbers outside 1-10,
// or 5 and 6 both set; -5999 when fd has no SSL layer.
int SSL_Enable(PRFileDesc* fd, int option, PRBool on);
// The same on the process-wide defaults that later sockets copy. Meant for
// start-up, before sockets are made on other threads.
int SSL_EnableDefault(int option, PRBool on);
// Keeps a copy of `peerID`; the client session cache keys on it.
int SSL_SetSockPeerID(PRFileDesc* fd, const char* peerID);
// A new reference to the peer certificate, or null.
CERTCertificate* SSL_RevealCert(PRFileDesc* fd);
// The PIN argument handed to token operations, or null.
void* SSL_RevealPinArg(PRFileDesc* fd);
// A copy (PR_Free) of the host name set by SSL_SetURL, or null.
char* SSL_RevealURL(PRFileDesc* fd);

// --- Handshake --------------------------------------------------------------

// Returns the socket to the state of a new connection (server side when
// asServer).
int SSL_ResetHandshake(PRFileDesc* fd, PRBool asServer);
// Starts a renegotiation on a connected SSL 3.0 socket; -8187 on SSL 2.0.
int SSL_RedoHandshake(PRFileDesc* fd);
// Runs the handshake now. 0 when done; -1 with would-block while waiting.
int SSL_ForceHandshake(PRFileDesc* fd);
int SSL_HandshakeCallback(PRFileDesc* fd, SSLHandshakeCallbackFn cb, void* client_data);
// The host name the server certificate must carry (client side). Before
// the socket has security information nothing is kept and 0 returned.
int SSL_SetURL(PRFileDesc* fd, const char* url);
// Decrypted bytes waiting to be read.
int SSL_DataPending(PRFileDesc* fd);
// A new item (SECITEM_FreeItem(item, PR_TRUE)) with the session ID of a
// connected socket, or null.
SECItem* SSL_GetSessionID(PRFileDesc* fd);
// Removes the connection's session from its cache so it is not resumed.
int SSL_InvalidateSession(PRFileDesc* fd);
// Sets (or with null certificate and key clears) the server certificate and
// key for one key-exchange kind. -8187 for a certificate without a key or
// the reverse; -8144 for a kind outside 0-4; -12200 when the certificate
// does not suit the kind.
int SSL_ConfigSecureServer(PRFileDesc* fd, CERTCertificate* cert, SECKEYPrivateKey* key, SSLKEAType kea);

// --- Hooks ------------------------------------------------------------------

CERTCertificate* SSL_PeerCertificate(PRFileDesc* fd);
int SSL_AuthCertificateHook(PRFileDesc* fd, SSLAuthCertificateFn f, void* arg);
int SSL_GetClientAuthDataHook(PRFileDesc* fd, SSLGetClientAuthDataFn f, void* arg);
int SSL_BadCertHook(PRFileDesc* fd, SSLBadCertFn f, void* arg);
int SSL_SetPKCS11PinArg(PRFileDesc* fd, void* pinArg);
// The default authenticate-certificate hook; `arg` is the certificate
// database. Verifies the peer certificate now; a client also requires the
// host name set by SSL_SetURL to match (none set: -1 with -12276).
int SSL_AuthCertificate(void* arg, PRFileDesc* fd, PRBool checkSig, PRBool isServer);
// Signs `data` with `key` on its token into *out, whose data are allocated
// (PORT_Free) to the key's signature length. On failure *out is left empty.
int SSL_EncryptChallenge(SECItem* out, SECItem* data, SECKEYPrivateKey* key);

// Continue a handshake paused by a hook that answered -2 (later).
// After the client-authentication hook: with a certificate and key the
// server's request is answered with them, without them the client says it
// has none. The certificate and chain are taken over by the call; the key
// stays the caller's. After the bad-certificate hook: the server
// certificate is accepted after all. The result is the continued
// handshake's: 0, -1 with the error set, or -2 when a later hook paused it
// again (its own restart call continues it). -1 with -8187 when no
// handshake waits for the answer; then read, write or SSL_ForceHandshake go
// on.
struct CERTCertificateList;
int SSL_RestartHandshakeAfterCertReq(PRFileDesc* fd, CERTCertificate* cert, SECKEYPrivateKey* key,
                                     CERTCertificateList* certChain);
int SSL_RestartHandshakeAfterServerCert(PRFileDesc* fd);

// --- SOCKS version 4 --------------------------------------------------------

// Reads the process-wide routing list from a routing file (null: builds the
// default list). Each line is "direct|sockd ADDR MASK [OP PORT]" with OP one
// of lt, eq, le, gt, neq, ge; "#" and ":" end a line. Bad lines are reported
// on standard error with their number and skipped. -1 only when this host's
// address cannot be found; meant for start-up.
int SSL_ReadSocksConfFile(PRFileDesc* fp);
// Names the SOCKS daemon of a socket (address in network order, port in
// host order; port 0: the "socks" service, else 1080). -1 without an SSL
// layer or when the SOCKS state cannot be made.
int SSL_ConfigSockd(PRFileDesc* fd, PRUint32 host, PRUint16 port);
// 1 when the socket's last connection bypassed the daemon, 0 when it went
// through it; -1 without an SSL layer or SOCKS state.
int SSL_CheckDirectSock(PRFileDesc* fd);

#endif  // SECURITY_LIB_SSL_SSL_H
