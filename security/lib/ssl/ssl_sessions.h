// SSL session records and the caches that keep them for resumption.
//
// An SSLSessionID is one SSL 2.0 or SSL 3.0 session (master secret, cipher,
// peer certificate), shared by client and server code. A client keeps its
// sessions in the in-memory cache below, keyed by the peer's address, port
// and optional peerID text. A server keeps them in the server session-ID
// cache (ssl_sidcache.h), whose look-up, store and remove procedures are
// installed process-wide by its configuration.
//
// Reference counts and the client cache's list are guarded by one lock made
// on first use (once, whatever thread comes first). Times are ssl_Time()
// seconds, which follow the runtime's clock (PR_Now, and its test clock).
#ifndef SECURITY_LIB_SSL_SSL_SESSIONS_H
#define SECURITY_LIB_SSL_SSL_SESSIONS_H

#include <atomic>
#include <cstdint>

#include "platform/runtime/types.h"
#include "security/lib/cert/certificate.h"
#include "security/lib/pkcs11/client.h"
#include "security/lib/util/types.h"

inline constexpr uint16_t SSL_LIBRARY_VERSION_2 = 0x0002;
inline constexpr uint16_t SSL_LIBRARY_VERSION_3_0 = 0x0300;

inline constexpr unsigned int SSL2_SESSIONID_BYTES = 16;
inline constexpr unsigned int SSL3_SESSIONID_BYTES = 32;
inline constexpr unsigned int SSL3_MASTER_SECRET_LENGTH = 48;
inline constexpr unsigned int SSL3_FORTEZZA_IV_BYTES = 24;
inline constexpr unsigned int SSL3_FORTEZZA_SAVE_BYTES = 80;

// Where a session is listed (SSLSessionID::cached).
enum SSLSessionCacheState : int {
  sid_never_cached = 0,     // made, never stored
  sid_in_client_cache = 1,  // listed in the client cache
  sid_in_server_cache = 2,  // stored in (or restored from) the server cache
  sid_invalid_cache = 3,    // removed; never to be resumed
};

struct sslSessionID;
using SSLSessionID = sslSessionID;

struct sslSessionID {
  SSLSessionID* next;          // the client cache's list link
  char* peerID;                // owned copy of the socket's peerID text, or null
  CERTCertificate* peerCert;   // a reference to the peer's certificate, or null
  uint32_t addr;               // peer IPv4 address, network order as the runtime gives it
  uint16_t port;               // peer port
  uint16_t version;            // SSL_LIBRARY_VERSION_2, _3_0, or 0 while not known
  uint32_t time;               // ssl_Time() when the session was stored
  int cached;                  // an SSLSessionCacheState
  int references;              // holders: each connection, and the cache while listed

  union {
    struct {
      unsigned char sessionID[SSL2_SESSIONID_BYTES];
      SECItem masterKey;       // owned; zeroed when freed
      int cipherType;          // the SSL 2.0 cipher kind, 1-7
      SECItem cipherArg;       // the key argument (IV), owned
      int keyBits;             // key size in bits
      int secretKeyBits;       // bits not sent in the clear
    } ssl2;
    struct {
      uint8_t sessionIDLength;                 // 0-32
      unsigned char sessionID[SSL3_SESSIONID_BYTES];
      // The master secret as wrapped by the token's wrap key, and what
      // finds that key again.
      uint32_t masterModuleID;                 // module of the wrapping slot
      CK_SLOT_ID masterSlotID;                 // the wrapping slot
      uint16_t masterWrapIndex;                // wrap-key index on that slot
      CK_MECHANISM_TYPE masterWrapMech;        // wrapping mechanism
      uint16_t masterWrapSeries;               // the slot's series when wrapped
      unsigned char wrappedMasterSecret[SSL3_MASTER_SECRET_LENGTH];
      unsigned int wrappedMasterSecretLen;
      uint16_t cipherSuite;
      uint8_t compression;                     // compression method
      PRBool resumable;                        // cleared: hidden from client look-ups
      int policy;                              // policy level (1 allowed, 2 restricted)
      PRBool hasFortezza;                      // the three key references below are set
      PK11SymKey* clientWriteKey;              // references, released with the session
      PK11SymKey* serverWriteKey;
      PK11SymKey* tek;                         // token encryption key
      unsigned char clientWriteIV[SSL3_FORTEZZA_IV_BYTES];
      unsigned char serverWriteIV[SSL3_FORTEZZA_IV_BYTES];
      unsigned char clientWriteSave[SSL3_FORTEZZA_SAVE_BYTES];  // saved client write context
      unsigned int clientWriteSaveLen;
    } ssl3;
  } u;
};

// Session time-outs in seconds, shared by the client cache and the server
// cache (whose configuration may change them).
inline constexpr PRUint32 SSL2_DEFAULT_SID_TIMEOUT = 100;
inline constexpr PRUint32 SSL3_DEFAULT_SID_TIMEOUT = 86400;
extern std::atomic<PRUint32> ssl_sid_timeout;
extern std::atomic<PRUint32> ssl3_sid_timeout;

// Seconds since 1970-01-01 UTC, from the runtime's clock.
PRUint32 ssl_Time();

// A new zero-filled session with one reference (the caller's), or null
// (-8173). An SSL 3.0 session made here is resumable, at policy level 1.
SSLSessionID* ssl_NewSID(uint16_t version);
// Gives a new session its own copy of the socket's peer ID (null: none).
// -1 when out of memory; the session is left without one then.
SECStatus ssl_CopySIDPeerID(SSLSessionID* sid, const char* peerID);

// The client cache.
// A session for (address, port, peerID) with one more reference, or null.
// Expired entries and entries nobody holds are dropped on the way.
SSLSessionID* ssl_LookupSID(uint32_t addr, uint16_t port, const char* peerID);
// Lists the session (a cache reference, cached = 1, time = now); nothing
// for a listed session or an SSL 3.0 session without ID.
void CacheSID(SSLSessionID* sid);
// Unlists a session of the client cache (cached = 3) and drops the cache's
// reference. UncacheSID needs the lock held; LockAndUncacheSID takes it.
void UncacheSID(SSLSessionID* sid);
void LockAndUncacheSID(SSLSessionID* sid);
// Drops one reference, freeing the session with the last. ssl_FreeSID takes
// the lock; ssl_FreeLockedSID needs it held. Null accepted.
void ssl_FreeSID(SSLSessionID* sid);
void ssl_FreeLockedSID(SSLSessionID* sid);
// Frees a session nobody holds and no client cache lists (secrets zeroed,
// certificate and key references released).
void ssl_DestroySID(SSLSessionID* sid);
// Empties the client cache.
void SSL_ClearSessionCache();
// The client cache's lock (made on first use), for callers of UncacheSID
// and ssl_FreeLockedSID.
void ssl_LockSIDCache();
void ssl_UnlockSIDCache();

// The procedures a connection stores and removes its session with.
using sslSessionIDCacheFunc = void (*)(SSLSessionID* sid);
using sslSessionIDUncacheFunc = void (*)(SSLSessionID* sid);
using sslSessionIDLookupFunc = SSLSessionID* (*)(uint32_t addr, const unsigned char* sessionID,
                                                 unsigned int sessionIDLen);

// The server side's procedures, installed by the server cache's
// configuration; null until then.
extern std::atomic<sslSessionIDLookupFunc> ssl_sid_lookup;
extern std::atomic<sslSessionIDCacheFunc> ssl_sid_cache;
extern std::atomic<sslSessionIDUncacheFunc> ssl_sid_uncache;

// A client connection gets CacheSID and LockAndUncacheSID; a server one the
// installed server procedures.
void ssl_SessionIDProcsFor(PRBool isServer, sslSessionIDCacheFunc* cache, sslSessionIDUncacheFunc* uncache);
// The same, written into a connection's security information by its role.
struct sslSecurityInfo;
void ssl_ChooseSessionIDProcs(sslSecurityInfo* sec);

#endif  // SECURITY_LIB_SSL_SSL_SESSIONS_H
