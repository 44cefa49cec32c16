// Session records and the client's in-memory session cache.
#include "security/lib/ssl/ssl_sessions.h"

#include <cstring>

#include "platform/runtime/calendar.h"
#include "platform/runtime/sync.h"
#include "security/lib/ssl/internal.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"
#include "security/lib/util/memory.h"

// Keeps client sessions in a singly linked list and counts the holders of each session. CacheSID
// puts a session at the head with a reference of its own, ssl_LookupSID hands out further
// references, and UncacheSID unlinks the entry and gives the list's reference back. Whoever drops
// the last reference frees the session through ssl_DestroySID. The time-outs and server procedures
// defined here are process-wide atomics, read at each use without the list's lock.
std::atomic<PRUint32> ssl_sid_timeout{SSL2_DEFAULT_SID_TIMEOUT};
std::atomic<PRUint32> ssl3_sid_timeout{SSL3_DEFAULT_SID_TIMEOUT};

std::atomic<sslSessionIDLookupFunc> ssl_sid_lookup{nullptr};
std::atomic<sslSessionIDCacheFunc> ssl_sid_cache{nullptr};
std::atomic<sslSessionIDUncacheFunc> ssl_sid_uncache{nullptr};

namespace {

// Newest first; guarded by cacheLock, as is every reference count.
SSLSessionID* cache = nullptr;
PRLock* cacheLock = nullptr;
PRCallOnceType cacheLockOnce{};

PRStatus MakeCacheLock() {
  cacheLock = PR_NewLock();
  return cacheLock != nullptr ? PR_SUCCESS : PR_FAILURE;
}

void LockCache() {
  PR_CallOnce(&cacheLockOnce, MakeCacheLock);
  PR_Lock(cacheLock);
}

void UnlockCache() { PR_Unlock(cacheLock); }

// Read afresh for each entry a look-up visits, so a changed time-out also applies to sessions
// already listed.
PRUint32 TimeoutFor(const SSLSessionID* sid) {
  return sid->version == SSL_LIBRARY_VERSION_2 ? ssl_sid_timeout.load() : ssl3_sid_timeout.load();
}

// Null matches only null: a session stored without a peer ID is not found by a look-up that names
// one, nor the reverse.
bool SamePeerID(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return std::strcmp(a, b) == 0;
}

}  // namespace

// PR_Now counts microseconds, so 1,800,000,000,000,000 becomes 1,800,000,000 seconds.
PRUint32 ssl_Time() { return static_cast<PRUint32>(PR_Now() / 1000000); }

SSLSessionID* ssl_NewSID(uint16_t version) {
  auto* sid = static_cast<SSLSessionID*>(PORT_ZAlloc(sizeof(SSLSessionID)));
  if (sid == nullptr) return nullptr;
  sid->version = version;
  sid->references = 1;
  // The version selects the union member, so these fields must not be written for an SSL 2.0
  // session, whose data shares the same bytes.
  if (version != SSL_LIBRARY_VERSION_2) {
    sid->u.ssl3.resumable = PR_TRUE;
    sid->u.ssl3.policy = 1;
  }
  return sid;
}

void ssl_LockSIDCache() { LockCache(); }
void ssl_UnlockSIDCache() { UnlockCache(); }

void ssl_DestroySID(SSLSessionID* sid) {
  // A listed session is left alone, as the list still points to it.
  if (sid == nullptr || sid->cached == sid_in_client_cache) return;
  if (sid->version == SSL_LIBRARY_VERSION_2) {
    SECITEM_ZfreeItem(&sid->u.ssl2.masterKey, PR_FALSE);
    SECITEM_ZfreeItem(&sid->u.ssl2.cipherArg, PR_FALSE);
  } else {
    PK11_FreeSymKey(sid->u.ssl3.clientWriteKey);
    PK11_FreeSymKey(sid->u.ssl3.serverWriteKey);
    PK11_FreeSymKey(sid->u.ssl3.tek);
  }
  PORT_Free(sid->peerID);
  if (sid->peerCert != nullptr) CERT_DestroyCertificate(sid->peerCert);
  PORT_ZFree(sid, sizeof(SSLSessionID));
}

void ssl_FreeLockedSID(SSLSessionID* sid) {
  if (sid == nullptr) return;
  if (--sid->references == 0) ssl_DestroySID(sid);
}

SECStatus ssl_CopySIDPeerID(SSLSessionID* sid, const char* peerID) {
  if (peerID == nullptr) return SEC_SUCCESS;
  const size_t n = std::strlen(peerID) + 1;
  sid->peerID = static_cast<char*>(PORT_Alloc(n));
  if (sid->peerID == nullptr) return SEC_FAILURE;
  std::memcpy(sid->peerID, peerID, n);
  return SEC_SUCCESS;
}

void ssl_FreeSID(SSLSessionID* sid) {
  if (sid == nullptr) return;
  LockCache();
  ssl_FreeLockedSID(sid);
  UnlockCache();
}

void UncacheSID(SSLSessionID* sid) {
  if (sid->cached != sid_in_client_cache) return;
  // Walks the links rather than the nodes, so removing the head updates cache itself with no
  // special case.
  for (SSLSessionID** link = &cache; *link != nullptr; link = &(*link)->next) {
    if (*link == sid) {
      *link = sid->next;
      break;
    }
  }
  sid->next = nullptr;
  // Must come before the reference is dropped: ssl_DestroySID returns early for a session still
  // marked as listed, which would leak it. After the drop sid may be gone.
  sid->cached = sid_invalid_cache;
  ssl_FreeLockedSID(sid);
}

void LockAndUncacheSID(SSLSessionID* sid) {
  if (sid == nullptr) return;
  LockCache();
  UncacheSID(sid);
  UnlockCache();
}

// The first match wins, so the newest of several sessions for one peer is returned, and entries
// behind it are not checked for expiry. An SSL 2.0 session stored at second 1000 with time-out 100
// is still found at 1100 and dropped at 1101.
SSLSessionID* ssl_LookupSID(uint32_t addr, uint16_t port, const char* peerID) {
  const PRUint32 now = ssl_Time();
  LockCache();
  SSLSessionID* found = nullptr;
  SSLSessionID** link = &cache;
  while (*link != nullptr) {
    SSLSessionID* sid = *link;
    // Unsigned arithmetic as the stored times are; a session stored "in the
    // future" (the clock stepped back) lives until its time-out from then.
    if (sid->time + TimeoutFor(sid) < now || sid->references == 0) {
      *link = sid->next;
      sid->next = nullptr;
      sid->cached = sid_invalid_cache;
      // With a count of 0, ssl_FreeLockedSID would go to -1 and never free the session, so it is
      // destroyed directly.
      if (sid->references > 0) ssl_FreeLockedSID(sid);
      else ssl_DestroySID(sid);
      // link already refers to the following entry, so it must not advance.
      continue;
    }
    if (sid->addr == addr && sid->port == port && SamePeerID(sid->peerID, peerID) &&
        (sid->version == SSL_LIBRARY_VERSION_2 || sid->u.ssl3.resumable)) {
      // Taken before the lock is released, or another thread could uncache and free the session
      // first.
      ++sid->references;
      found = sid;
      break;
    }
    link = &sid->next;
  }
  UnlockCache();
  return found;
}

void CacheSID(SSLSessionID* sid) {
  if (sid == nullptr || sid->cached == sid_in_client_cache) return;
  if (sid->version != SSL_LIBRARY_VERSION_2 && sid->u.ssl3.sessionIDLength == 0) return;
  const PRUint32 now = ssl_Time();
  LockCache();
  // The list's own reference: a new session goes from 1 to 2, and survives when its connection
  // releases it.
  ++sid->references;
  sid->cached = sid_in_client_cache;
  sid->time = now;
  sid->next = cache;
  cache = sid;
  UnlockCache();
}

void SSL_ClearSessionCache() {
  // Held across the whole loop, since UncacheSID needs it. Each pass moves cache on to the next
  // entry, which relies on listed sessions being marked sid_in_client_cache.
  LockCache();
  while (cache != nullptr) UncacheSID(cache);
  UnlockCache();
}

void ssl_SessionIDProcsFor(PRBool isServer, sslSessionIDCacheFunc* cacheProc, sslSessionIDUncacheFunc* uncacheProc) {
  if (isServer) {
    *cacheProc = ssl_sid_cache.load();
    *uncacheProc = ssl_sid_uncache.load();
  } else {
    *cacheProc = CacheSID;
    *uncacheProc = LockAndUncacheSID;
  }
}

// Copies the pointers as they are now; server procedures installed later do not reach a connection
// that has already chosen.
void ssl_ChooseSessionIDProcs(sslSecurityInfo* sec) {
  ssl_SessionIDProcsFor(sec->isServer, &sec->cache, &sec->uncache);
}
