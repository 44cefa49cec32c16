// What the SSL engine's files share inside the library: the per-layer
// socket record, the per-connection security information, the byte buffer,
// the operation tables, the handshake driver and the steps it runs.
//
// Ownership of the engine's files:
//   sslsock.cpp       layer, options, record copy/free, accept, poll, the
//                     reveal accessors, the pass-through ("Def") operations
//   ssl_writev.cpp    gathered write; ssl_emulate.cpp accept-and-read and
//                     transmit-file
//   sslsecur.cpp      security information, buffers, driver, secure ops,
//                     handshake control calls
//   ssl_server.cpp    server configuration and the trusted CA-name list
//   sslauth.cpp       hooks, the default certificate check, the challenge
//                     signature
//   sslerror.cpp      ssl_MapLowLevelError
//   ssl_stepdown.cpp  the shared step-down key pair
//   ssl_ciphers*.cpp, ssl_sessions*.cpp, ssl_sidcache*.cpp: cipher policy
//                     and per-socket cipher lists, sessions, caches
//   ssl_socks.cpp     the SOCKS version 4 client (ssl_socks.h)
//   ssl_keyblock.cpp  the RSA key exchange block as a server opens it, for
//                     both versions (ssl_keyblock.h)
#ifndef SECURITY_LIB_SSL_INTERNAL_H
#define SECURITY_LIB_SSL_INTERNAL_H

#include "platform/runtime/descriptor.h"
#include "platform/runtime/sync.h"
#include "security/lib/hash/hash_objects.h"
#include "security/lib/ssl/ssl.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/types.h"

struct CERTCertificateStr;
using CERTCertificate = CERTCertificateStr;
struct CERTCertificateList;
struct SECKEYPublicKey;
struct SECKEYPrivateKey;

struct sslSocket;
struct sslSecurityInfo;
struct sslSocketOps;
struct sslGather;
struct sslSocksInfo;        // SOCKS client state (ssl_socks.h)
struct SSL3State;           // SSL 3.0 state (SSL 3.0 files)
struct sslSessionID;        // session record (session files)
using SSLSocket = sslSocket;
using SSLSecurityInfo = sslSecurityInfo;
using SSLSocketOps = sslSocketOps;
using SSLSessionID = sslSessionID;

// ---------------------------------------------------------------- buffers

// A growable byte buffer. data is PORT_ allocated; length bytes are in use
// out of capacity.
struct sslBuffer {
  unsigned char* data;
  unsigned int length;
  unsigned int capacity;
};

// Makes the capacity at least newLen (contents kept). -1 with -8173 when
// memory runs out (the buffer is unchanged then).
SECStatus ssl_GrowBuf(sslBuffer* b, unsigned int newLen);
// Appends len bytes.
SECStatus ssl_SaveWriteData(sslSocket* ss, sslBuffer* buf, const void* data, unsigned int len);
// A send procedure: (socket, data, length, flags) -> bytes accepted or -1.
using sslSendFunc = int (*)(sslSocket* ss, const unsigned char* buf, unsigned int len, int flags);
// Sends the buffer through `send`, keeping the unsent tail at the front.
// Returns the bytes sent, or the send's negative result.
int ssl_SendSavedWriteData(sslSocket* ss, sslBuffer* buf, sslSendFunc send);
// Frees the buffer's data (zeroed first) and empties it.
void ssl_FreeBuf(sslBuffer* b);

// ---------------------------------------------------------------- steps

// A handshake step. Results: 0 done (it installed what follows), -2 run the
// slots again at once, -1 failed (the error is set). A step waiting for the
// peer leaves itself or a gatherer installed and fails with would-block.
using sslHandshakeFunc = int (*)(sslSocket* ss);

// The record gatherer; SSL 2.0 and SSL 3.0 share it, SOCKS uses its raw mode.
struct sslGather {
  int state;                      // 0 idle, 1 header, 2 MAC, 3 data, 4 padding
  PRBool encrypted;               // records carry a MAC and are encrypted
  sslBuffer buf;                  // record body, decrypted in place
  unsigned int offset;            // bytes of the current part received
  unsigned int remainder;         // bytes still wanted for it
  unsigned int count;             // body length from the header
  unsigned int recordLen;         // data length without MAC and padding
  unsigned int recordPadding;     // padding length from a 3-byte header
  unsigned int recordOffset;      // where the data starts in buf
  unsigned int readOffset;        // first decrypted byte not handed out
  unsigned int writeOffset;       // end of the decrypted bytes
  sslBuffer inbuf;                // SSL 3.0 ciphertext input
  unsigned char hdr[5];           // the record header
};

enum : int { GS_INIT = 0, GS_HEADER = 1, GS_MAC = 2, GS_DATA = 3, GS_PAD = 4 };

// A zero-filled gatherer, or null (-8173).
sslGather* ssl_NewGather();
// Frees both buffers (zeroed) and the record; null accepted.
void ssl_DestroyGather(sslGather* gs);

// ---------------------------------------------------------------- key pair

// The temporary 512-bit RSA key pair a server with a longer RSA key uses for
// export key exchanges. Shared by sockets copied from one model; the count
// changes atomically.
struct ssl3KeyPair {
  SECKEYPrivateKey* privKey;
  SECKEYPublicKey* pubKey;
  PRInt32 refCount;
};

// A pair holding both keys with one reference, or null with
// PR_INVALID_ARGUMENT_ERROR when either is missing (the keys are then not
// taken) or -8173.
ssl3KeyPair* ssl3_NewKeyPair(SECKEYPrivateKey* privKey, SECKEYPublicKey* pubKey);
// Adds a reference; returns the pair. Null accepted.
ssl3KeyPair* ssl3_GetKeyPairRef(ssl3KeyPair* keyPair);
// Drops a reference; the last destroys both keys and the pair. Null accepted.
void ssl3_FreeKeyPair(ssl3KeyPair* keyPair);
// Releases the socket's pair; when its RSA server key's modulus is longer
// than 512 bits makes a fresh 512-bit pair. -1 with SECERR_KEYGEN_FAIL when
// generation fails.
SECStatus ssl3_CreateRSAStepDownKeys(sslSocket* ss);

// ---------------------------------------------------------------- connection info

// The per-connection handshake information (zero-filled; part of the
// security information).
struct sslConnectInfo {
  sslBuffer sendBuf;               // builds outgoing handshake messages
  unsigned char peer[6];           // peer IPv4 address (4) and port (2), network order
  SSLSessionID* sid;               // current session, one reference held
  unsigned int elements;           // bits: 1 master key, 2 client cert, 4 finished, 8 server verify
  unsigned int requiredElements;
  unsigned int sentElements;
  PRBool sentFinished;
  int serverChallengeLen;
  int authType;                    // from REQUEST-CERTIFICATE
  unsigned char clientChallenge[32];
  unsigned char connectionID[16];
  unsigned char serverChallenge[32];
  unsigned char clientReadKey[64];
  unsigned char clientWriteKey[64];
  unsigned int keySize;
  // Server: the SSL 2.0 kinds its SERVER-HELLO offered (3 bytes each); the
  // CLIENT-MASTER-KEY must name one of them.
  unsigned char offeredKinds[24];
  unsigned int offeredKindsLen;
  // This SSL 2.0 handshake resumed a cached session.
  PRBool resumed;
};

// ---------------------------------------------------------------- security info

// Per-connection secrets and send procedure; one per secure socket, owned
// by it, zero-filled at creation. Every secret is zeroed when it goes.
struct sslSecurityInfo {
  sslSendFunc send;                // current sender
  PRBool isServer;
  sslBuffer writeBuf;              // outgoing records, capacity 4096 at creation
  PRUint32 sendSequence;           // SSL 2.0 record sequence numbers
  PRUint32 rcvSequence;
  const SECHashObject* hash;       // SSL 2.0 MAC digest, or null
  void* hashcx;                    // its running context, or null
  SECItem sendSecret;              // SSL 2.0 MAC secrets (the write / read keys)
  SECItem rcvSecret;
  int cipherType;                  // SSL 2.0 kind or SSL 3.0 bulk cipher number
  int keyBits;                     // key size in bits
  int secretKeyBits;               // of which not exported in the clear
  CERTCertificate* peerCert;       // reference, or null
  SECKEYPublicKey* peerKey;        // SSL 3.0 server's temporary key, or null
  char* url;                       // host name for the server name check, or null
  void* readcx;                    // bulk cipher contexts
  void* writecx;
  SECStatus (*enc)(void* cx, unsigned char* out, unsigned int* outLen, unsigned int maxOut,
                   const unsigned char* in, unsigned int inLen);
  SECStatus (*dec)(void* cx, unsigned char* out, unsigned int* outLen, unsigned int maxOut,
                   const unsigned char* in, unsigned int inLen);
  void (*destroy)(void* cx, PRBool freeit);  // frees a context; null when not owned
  int blockShift;                  // log2 of blockSize
  int blockSize;                   // 1 for stream ciphers and before a cipher is chosen
  void (*cache)(SSLSessionID* sid);    // session-cache procedures of this connection
  void (*uncache)(SSLSessionID* sid);
  sslConnectInfo ci;
};

// Creates the socket's security information (and its gatherer) unless it
// has one. -1 (-8173) with nothing kept on failure.
SECStatus ssl_CreateSecurityInfo(sslSocket* ss);
// Gives ss a copy of os's security information; contexts stay owned by os.
SECStatus ssl_CopySecurityInfo(sslSocket* ss, sslSocket* os);
// Frees everything the record holds, secrets zeroed, and the record.
void ssl_DestroySecurityInfo(sslSecurityInfo* sec);

// ---------------------------------------------------------------- socket record

// The operation table a socket's options choose (see ssl_ChooseOps).
// Each slot takes the socket first, then the runtime call's own arguments.
struct sslSocketOps {
  int (*connect)(sslSocket* ss, const PRNetAddr* addr);
  PRFileDesc* (*accept)(sslSocket* ss, PRNetAddr* addr);
  int (*bind)(sslSocket* ss, const PRNetAddr* addr);
  int (*listen)(sslSocket* ss, int backlog);
  int (*shutdown)(sslSocket* ss, int how);
  int (*close)(sslSocket* ss);
  int (*recv)(sslSocket* ss, unsigned char* buf, int len, int flags);
  int (*send)(sslSocket* ss, const unsigned char* buf, int len, int flags);
  int (*read)(sslSocket* ss, unsigned char* buf, int len);
  int (*write)(sslSocket* ss, const unsigned char* buf, int len);
  int (*getpeername)(sslSocket* ss, PRNetAddr* addr);
  int (*getsockname)(sslSocket* ss, PRNetAddr* addr);
};

extern const sslSocketOps ssl_default_ops;
extern const sslSocketOps ssl_socks_ops;
extern const sslSocketOps ssl_secure_ops;
extern const sslSocketOps ssl_secure_socks_ops;

// One per "SSL" layer; zero-filled at creation, freed when the layer closes.
struct sslSocket {
  PRFileDesc* fd;                  // the layer descriptor of the current call
  const sslSocketOps* ops;         // chosen by useSocks/useSecurity
  // Options (SSLOption numbers in brackets).
  unsigned int useSocks;           // [2]
  unsigned int useSecurity;        // [1]
  unsigned int requestCertificate; // [3]
  unsigned int requireCertificate; // [10] 0 never, 1 always, 2 until connected first
  unsigned int handshakeAsClient;  // [5]
  unsigned int handshakeAsServer;  // [6]
  unsigned int enableSSL2;         // [7]
  unsigned int enableSSL3;         // [8]
  unsigned int noCache;            // [9]
  unsigned int connected;          // a handshake completed on this socket
  PRUint16 version;                // 0 unknown, 2 SSL 2.0, 0x0300 SSL 3.0
  sslSocksInfo* socks;             // SOCKS state, or null
  sslSecurityInfo* sec;            // null until first needed
  sslGather* gather;               // null until first needed
  // The three step slots the driver runs: the step running now, the
  // handler for a whole record, the step armed by connect or accept.
  sslHandshakeFunc handshake;
  sslHandshakeFunc nextHandshake;
  sslHandshakeFunc securityHandshake;
  sslBuffer pendingBuf;            // formatted records the lower layer has not taken
  PRUint32 socksDestAddr;          // true peer behind a SOCKS daemon (network order)
  PRUint16 socksDestPort;
  char* peerID;                    // owned copy, or null
  SSL3State* ssl3;                 // null until first needed
  // Per-socket SSL 2.0 cipher-kind list in wire form (3 bytes a kind), built
  // on demand by the cipher files; the option calls only discard it.
  unsigned char* cipherSpecs;
  unsigned int sizeCipherSpecs;
  const unsigned char* preferredCipher;  // into the static table of kinds, or null
  // Server configuration, indexed by SSLKEAType.
  CERTCertificate* serverCert[SSL_KEA_SIZE];
  CERTCertificateList* serverCertChain[SSL_KEA_SIZE];
  SECKEYPrivateKey* serverKey[SSL_KEA_SIZE];
  ssl3KeyPair* stepDownKeyPair;    // shared reference, or null
  // Hooks.
  SSLAuthCertificateFn authCertificate;
  void* authCertificateArg;
  SSLGetClientAuthDataFn getClientAuthData;
  void* getClientAuthDataArg;
  SSLBadCertFn handleBadCert;
  void* badCertArg;
  SSLHandshakeCallbackFn handshakeCallback;
  void* handshakeCallbackData;
  void* pkcs11PinArg;
  PRIntervalTime timeout;          // for lower-layer calls; all ones: none
                                   // (within a call, see sslCallClock)
  PRLock* recvLock;                // only when ssl_lock_readers was set
  PRLock* sendLock;
  // Set by a step whose hook answered "later" (ssl_PauseHandshake); the
  // driver then stops with would-block until ssl_ResumeHandshake.
  PRBool handshakePaused;
  // Non-zero once a record failed its integrity check (bad MAC or
  // padding, a length no record can have): the byte stream can no longer
  // be trusted or followed, so every later read, write and handshake fails
  // with this error (ssl_MarkFailed).
  int failedError;
  // Cipher presence (ssl_ciphers.cpp): for each row of the process-wide SSL
  // 3.0 suite table, whether this connection's tokens (and, on a server,
  // keys) can do the suite. Written only while this socket builds its own
  // lists, so concurrent handshakes never change each other's.
  PRBool cipherPresent[16];
};

// Process-wide option defaults a new record copies (written at start-up).
struct sslOptions {
  unsigned int useSocks;
  unsigned int useSecurity;
  unsigned int requestCertificate;
  unsigned int requireCertificate;
  unsigned int handshakeAsClient;
  unsigned int handshakeAsServer;
  unsigned int enableSSL2;
  unsigned int enableSSL3;
  unsigned int noCache;
};
extern sslOptions ssl_defaults;
// Non-zero: new sockets get a receive lock and a send lock. Start-up only.
extern int ssl_lock_readers;
// Gathered-write tuning, read on each call.
extern int sslFirstBufSize;   // 8192
extern int sslCopyLimit;      // 1024

// The record of the "SSL" layer in fd's stack, or null. The record's fd is
// refreshed to that layer.
sslSocket* ssl_FindSocket(PRFileDesc* fd);
// A new record from the defaults, plain table, no time-out; null (-8173).
sslSocket* ssl_NewSocket();
// A copy of os (model import and accept), or null.
sslSocket* ssl_DupSocket(sslSocket* os);
// Frees everything the record holds, and the record.
void ssl_FreeSocket(sslSocket* ss);
// Re-picks the operation table after option 1 or 2 changed; -1 leaves it.
int ssl_ChooseOps(sslSocket* ss);

// The clock of one receive, send or handshake call on a socket, living as
// long as the call: it stores `timeout` in the record, as the call's
// time-out, and starts counting it. While it lives, the lower-layer calls
// this thread makes for the socket get only what is left (ssl_TimeLeft),
// so a peer that trickles a record byte by byte cannot stretch one call.
// The clock is the calling thread's own: a reader and a writer on other
// threads each keep theirs.
class sslCallClock {
 public:
  sslCallClock(sslSocket* ss, PRIntervalTime timeout);
  ~sslCallClock();
  sslCallClock(const sslCallClock&) = delete;
  sslCallClock& operator=(const sslCallClock&) = delete;

 private:
  friend bool ssl_TimeLeft(const sslSocket* ss, PRIntervalTime* left);
  const sslSocket* ss_;
  PRIntervalTime timeout_;
  PRIntervalTime start_;
  sslCallClock* outer_;  // the thread's clock of an enclosing call, or null
};

// The time-out for the next lower-layer call: what is left of the calling
// thread's clock for the socket, or the record's time-out when no clock
// runs. False, with the runtime's time-out error (-5990) set, when the
// call's time is up.
bool ssl_TimeLeft(const sslSocket* ss, PRIntervalTime* left);

// Marks the socket failed with `err` (see failedError), sets err and
// returns -1. The first mark stays.
int ssl_MarkFailed(sslSocket* ss, int err);
// True, with the socket's error set again, when the socket was marked
// failed.
bool ssl_HasFailed(const sslSocket* ss);

// ---------------------------------------------------------------- pass-through ops

int ssl_DefConnect(sslSocket* ss, const PRNetAddr* addr);
int ssl_DefBind(sslSocket* ss, const PRNetAddr* addr);
int ssl_DefListen(sslSocket* ss, int backlog);
int ssl_DefShutdown(sslSocket* ss, int how);
int ssl_DefClose(sslSocket* ss);
int ssl_DefRecv(sslSocket* ss, unsigned char* buf, int len, int flags);
int ssl_DefSend(sslSocket* ss, const unsigned char* buf, int len, int flags);
int ssl_DefRead(sslSocket* ss, unsigned char* buf, int len);
int ssl_DefWrite(sslSocket* ss, const unsigned char* buf, int len);
int ssl_DefGetpeername(sslSocket* ss, PRNetAddr* addr);
int ssl_DefGetsockname(sslSocket* ss, PRNetAddr* addr);

// Layer entry points beyond the table (ssl_methods slots).
PRInt32 ssl_WriteV(PRFileDesc* fd, const PRIOVec* iov, PRInt32 vectors, PRIntervalTime timeout);
PRInt32 ssl_AcceptRead(PRFileDesc* sd, PRFileDesc** nd, PRNetAddr** raddr, void* buf, PRInt32 amount,
                       PRIntervalTime timeout);
PRInt32 ssl_TransmitFile(PRFileDesc* sd, PRFileDesc* fd, const void* headers, PRInt32 hlen,
                         PRTransmitFileFlags flags, PRIntervalTime timeout);

// ---------------------------------------------------------------- secure ops and driver

int ssl_SecureConnect(sslSocket* ss, const PRNetAddr* addr);
int ssl_SecureSocksConnect(sslSocket* ss, const PRNetAddr* addr);
PRFileDesc* ssl_SecureSocksAccept(sslSocket* ss, PRNetAddr* addr);
int ssl_SecureClose(sslSocket* ss);
int ssl_SecureRecv(sslSocket* ss, unsigned char* buf, int len, int flags);
int ssl_SecureRead(sslSocket* ss, unsigned char* buf, int len);
int ssl_SecureSend(sslSocket* ss, const unsigned char* buf, int len, int flags);
int ssl_SecureWrite(sslSocket* ss, const unsigned char* buf, int len);

// Runs the step slots until the handshake completes or a step stops it.
int ssl_ReadHandshake(sslSocket* ss);
int ssl_WriteHandshake(sslSocket* ss);
// For a step whose hook answered "later": marks the socket paused and
// returns -2 for the step to return. The driver ends with would-block and
// leaves the step armed.
int ssl_PauseHandshake(sslSocket* ss);
// Lifts the pause; the next read, write or SSL_ForceHandshake goes on.
void ssl_ResumeHandshake(sslSocket* ss);

// ---------------------------------------------------------------- errors

// Keeps the thread's error when it is specific; replaces 0, -5991, -8192,
// -8191, -8190, -12282 and -12281 with `err`. Returns the code now set.
int ssl_MapLowLevelError(int err);

// ---------------------------------------------------------------- protocol steps
// Declared for the tables and the driver; defined with their protocols.

// SSL 2.0 handshake starts (armed by connect, accept and reset).
int ssl_BeginClientHandshake(sslSocket* ss);
int ssl_BeginServerHandshake(sslSocket* ss);
// SSL 2.0 record layer: the clear sender (the first send procedure) and
// the gatherer. ssl_GatherRecord: 1 one record, 0 end of stream, -1 error,
// -2 switched to SSL 3.0.
int ssl_SendClear(sslSocket* ss, const unsigned char* buf, unsigned int len, int flags);
int ssl_GatherRecord(sslSocket* ss, int flags);
// SSL 2.0 handshake information teardown (releases the session).
void ssl_DestroyConnectInfo(sslConnectInfo* ci);
// SSL 3.0: gathers and handles one record (results as ssl_GatherRecord);
// gathers until the handshake is idle (1), end of stream (0) or failure;
// sends a warning close_notify; starts a renegotiation; frees the state.
int ssl3_GatherAppDataRecord(sslSocket* ss, int flags);
int ssl3_GatherCompleteHandshake(sslSocket* ss, int flags);
int ssl3_SendCloseNotify(sslSocket* ss);
int ssl3_RedoHandshake(sslSocket* ss);
void ssl3_DestroySSL3Info(SSL3State* ssl3);
// Session records (session files): drop a reference; the cache removal of
// the connection's session.
void ssl_FreeSID(SSLSessionID* sid);
// SOCKS (SOCKS files).
int ssl_CreateSocksInfo(sslSocket* ss);
int ssl_CopySocksInfo(sslSocket* ss, sslSocket* os);
void ssl_DestroySocksInfo(sslSocksInfo* si);
int ssl_SocksConnect(sslSocket* ss, const PRNetAddr* addr);
PRFileDesc* ssl_SocksAccept(sslSocket* ss, PRNetAddr* addr);
int ssl_SocksBind(sslSocket* ss, const PRNetAddr* addr);
int ssl_SocksListen(sslSocket* ss, int backlog);
int ssl_SocksRecv(sslSocket* ss, unsigned char* buf, int len, int flags);
int ssl_SocksSend(sslSocket* ss, const unsigned char* buf, int len, int flags);
int ssl_SocksRead(sslSocket* ss, unsigned char* buf, int len);
int ssl_SocksWrite(sslSocket* ss, const unsigned char* buf, int len);
int ssl_SocksGetsockname(sslSocket* ss, PRNetAddr* addr);
// Whether a SOCKS step is still pending (connect not finished).
PRBool ssl_SocksPending(sslSocket* ss);

// The process-wide list of trusted client CA names (built once by the
// first server configuration; the SSL 3.0 certificate request sends it).
extern CERTDistNames* ssl3_server_ca_list;

#endif  // SECURITY_LIB_SSL_INTERNAL_H
